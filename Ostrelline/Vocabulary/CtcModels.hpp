#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The two published sizes of the Parakeet CTC model set.
enum class CtcModelVariant { ctc110m, ctc06b };

/// "ctc110m", "ctc06b".
std::string rawValue(CtcModelVariant variant);
/// Exactly one of the raw values (case-sensitive).
std::optional<CtcModelVariant> parseCtcModelVariant(std::string_view rawValue);
const std::vector<CtcModelVariant>& allCtcModelVariants();
std::string displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);

/// The CTC model set of vocabulary boosting: a mel-spectrogram front end, an
/// acoustic encoder with a CTC head and the token vocabulary. Copies share
/// the model objects.
struct CtcModels {
    std::shared_ptr<coreml::MLModel> melSpectrogram;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration;
    std::unordered_map<int, std::string> vocabulary;
    CtcModelVariant variant;
    /// The folder the models were loaded from, whose "tokenizer.json" belongs
    /// to them; absent for a set built from models in memory.
    std::optional<std::filesystem::path> sourceDirectory;

    CtcModels(std::shared_ptr<coreml::MLModel> melSpectrogram, std::shared_ptr<coreml::MLModel> encoder,
              std::shared_ptr<const coreml::MLModelConfiguration> configuration,
              std::unordered_map<int, std::string> vocabulary, CtcModelVariant variant,
              std::optional<std::filesystem::path> sourceDirectory = std::nullopt)
        : melSpectrogram(std::move(melSpectrogram)),
          encoder(std::move(encoder)),
          configuration(std::move(configuration)),
          vocabulary(std::move(vocabulary)),
          variant(variant),
          sourceDirectory(std::move(sourceDirectory)) {}

    /// <Application Support>/Ostrelline/Models/<the variant's repository folder>.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    /// Compute units CPU and Neural Engine, low-precision GPU accumulation allowed.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
    /// True when both model entries and "vocab.json" exist in `directory`.
    static bool modelsExist(const std::filesystem::path& directory);

    /// Makes sure the variant's files are in `to` (default: the default cache
    /// directory) through the model hub, which keeps the repository in
    /// <parent of to>/<repository folder>, and returns the folder. Present
    /// files are trusted without opening them; `force` removes the folder first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force);
    /// Loads both models through the model hub (with its recovery) and the
    /// vocabulary from `directory`.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    /// `download` without force, then `load` from the folder it returned.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant);

    /// Loads both models and the vocabulary straight from `directory`, without
    /// the model hub; a model that fails to load is compiled and loaded again.
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);

    /// Reads "vocab.json": an object from decimal ids to pieces. Any other
    /// shape gives an empty vocabulary; keys that are not integers are skipped.
    static std::unordered_map<int, std::string> loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace ostrelline
