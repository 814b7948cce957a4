// The NeuTTS speaker list and its test hook.
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"

#include <mutex>

namespace ostrelline::NeuTtsConstants {

namespace {

/// The reference files of the repository's "samples" folder.
constexpr std::array<std::string_view, 4> builtInSpeakers{"dave", "emma", "jo", "mateo"};

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialisation.
std::mutex& overrideMutex() {
    static std::mutex instance;
    return instance;
}

// Hold overrideMutex() while using the returned reference. An engaged but empty list still counts
// as an override, so speakers() then returns no names.
std::optional<std::vector<std::string>>& speakersOverride() {
    static std::optional<std::vector<std::string>> instance;
    return instance;
}

}  // namespace

std::vector<std::string> speakers() {
    std::lock_guard lock(overrideMutex());
    if (speakersOverride()) return *speakersOverride();
    return {builtInSpeakers.begin(), builtInSpeakers.end()};
}

std::string defaultSpeaker() {
    // speakers() takes the mutex itself and returns a copy, so no lock may be held here.
    const std::vector<std::string> list = speakers();
    return list.empty() ? std::string() : list.front();
}

void setSpeakersForTesting(std::optional<std::vector<std::string>> list) {
    std::lock_guard lock(overrideMutex());
    speakersOverride() = std::move(list);
}

}  // namespace ostrelline::NeuTtsConstants
