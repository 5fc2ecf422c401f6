#pragma once
// The subscriptions a listening session sends to Live first, in order.

#include <string>
#include <vector>

namespace velk::essai {

inline const std::vector<std::string> ABONNEMENTS = {
    "/live/song/start_listen/is_playing",
    "/live/song/start_listen/tempo",
    "/live/song/start_listen/signature_numerator",
    "/live/song/start_listen/signature_denominator",
    "/live/song/start_listen/beat",
    "/live/song/get/current_song_time",
    "/live/song/get/num_tracks",
    "/live/song/get/cue_points",
    "/live/song/get/num_scenes",
};

} // namespace velk::essai
