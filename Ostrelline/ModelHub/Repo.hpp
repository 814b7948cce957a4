#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The closed catalogue of model repositories on the hub.
/// `Repo::parakeetV3` names a case; a `Repo` converts to its `Case` for `switch`.
class Repo {
public:
    enum Case : std::uint8_t {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        luxtts,
        vantrelMicro,
        vantrelNano,
    };

    constexpr Repo(Case value) : value_(value) {}  // NOLINT: implicit like a Swift case

    /// The case whose identifier equals `rawValue` exactly.
    static std::optional<Repo> parse(std::string_view rawValue);
    /// The 39 cases in declaration order.
    static const std::vector<Repo>& allCases();

    constexpr operator Case() const { return value_; }  // NOLINT: switch over cases
    constexpr Case value() const { return value_; }

    /// The identifier, "Harrowmere/" and the repository name (with any subfolder).
    std::string rawValue() const;
    /// The identifier without "Harrowmere/".
    std::string name() const;
    /// The hub repository identifier alone.
    std::string remotePath() const;
    /// The folder inside the hub repository that holds this model set.
    std::optional<std::string> subPath() const;
    /// The relative path of the local copy under a model cache root.
    std::string folderName() const;

    friend constexpr bool operator==(Repo a, Repo b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(Repo a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::Repo> {
    std::size_t operator()(ostrelline::Repo repo) const noexcept {
        return std::hash<std::string>()(repo.rawValue());
    }
};
