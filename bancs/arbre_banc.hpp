#pragma once
// The generated tree the walk benchmarks share: 50 artists of 99 songs, 5,000 folders; 20 files
// in each (15 of them audio), 100,000 files. With `sets`, the first file of each song folder is
// its Live set, so that every song folder is a project.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velk::banc {

inline void generer_arbre(const std::filesystem::path& racine, bool sets = false) {
    static const char* const EXTENSIONS[] = {"wav", "wav", "aif", "flac", "mp3", "txt", "asd"};
    auto fichiers = [](const std::filesystem::path& dossier, const std::string& set) {
        for (int f = 0; f < 20; ++f) {
            const std::string nom = f == 0 && !set.empty()
                                        ? set
                                        : "prise " + std::to_string(f) + "." + EXTENSIONS[f % 7];
            const int fd = ::open((dossier / nom).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, "RIFF", 4);
                ::close(fd);
            }
        }
    };
    for (int a = 0; a < 50; ++a) {
        const auto artiste = racine / ("Artiste " + std::to_string(a));
        std::filesystem::create_directories(artiste);
        fichiers(artiste, "");
        for (int c = 0; c < 99; ++c) {
            const std::string nom = "Chanson " + std::to_string(c);
            const auto chanson = artiste / nom;
            std::filesystem::create_directory(chanson);
            fichiers(chanson, sets ? nom + ".als" : "");
        }
    }
}

} // namespace velk::banc
