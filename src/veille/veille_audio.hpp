#pragma once
// The audio filter of the folder watcher and of dropped files.

#include <filesystem>

namespace velk::veille {

// The long audio list (wav, aif, aiff, aifc, mp3, flac, m4a, aac, ogg, oga, opus, wma, alac, caf,
// dsf, wv), refusing the "._" companion files macOS writes next to real files.
bool est_audio(const std::filesystem::path& chemin);

} // namespace velk::veille
