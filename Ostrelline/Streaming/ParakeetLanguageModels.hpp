#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// What a language's Parakeet model set supplies: eleven static, read-only
/// members. File names are compiled model directories (".mlmodelc") of the
/// set's folder, except the vocabulary JSON file.
///
///   struct JapaneseParakeet {
///       static constexpr int blankId = 3072;
///       static constexpr Repo repo = Repo::parakeetJa;
///       static constexpr std::string_view displayName = "Parakeet Japanese";
///       static constexpr std::string_view loggerCategory = "ParakeetJa";
///       static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
///       static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
///       static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
///       static constexpr std::string_view vocabularyFile = "vocab.json";
///       static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
///       static constexpr bool supportsInt8Encoder = false;
///       static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
///   };
template <typename C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankId } -> std::convertible_to<int>;
    { C::repo } -> std::convertible_to<Repo>;
    { C::displayName } -> std::convertible_to<std::string_view>;
    { C::loggerCategory } -> std::convertible_to<std::string_view>;
    { C::preprocessorFile } -> std::convertible_to<std::string_view>;
    /// The int8 encoder when `supportsInt8Encoder` is true.
    { C::encoderFile } -> std::convertible_to<std::string_view>;
    { C::decoderFile } -> std::convertible_to<std::string_view>;
    { C::vocabularyFile } -> std::convertible_to<std::string_view>;
    /// Absent when the set has no joint network.
    { C::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { C::supportsInt8Encoder } -> std::convertible_to<bool>;
    /// The full-precision encoder, used when int8 is not wanted.
    { C::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

/// Token id to text piece.
using ParakeetLanguageVocabulary = std::map<std::int64_t, std::string>;

/// The values of one configuration, which the set's operations work on.
struct ParakeetLanguageModelFiles {
    int blankId = 0;
    Repo repo;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFile;
    std::string encoderFile;
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool supportsInt8Encoder = false;
    std::optional<std::string> encoderFp32File;

    template <ParakeetLanguageModelConfig C>
    static ParakeetLanguageModelFiles of() {
        auto optionalName = [](std::optional<std::string_view> name) -> std::optional<std::string> {
            if (!name) return std::nullopt;
            return std::string(*name);
        };
        return ParakeetLanguageModelFiles{
            .blankId = C::blankId,
            .repo = C::repo,
            .displayName = std::string(C::displayName),
            .loggerCategory = std::string(C::loggerCategory),
            .preprocessorFile = std::string(C::preprocessorFile),
            .encoderFile = std::string(C::encoderFile),
            .decoderFile = std::string(C::decoderFile),
            .vocabularyFile = std::string(C::vocabularyFile),
            .jointFile = optionalName(C::jointFile),
            .supportsInt8Encoder = C::supportsInt8Encoder,
            .encoderFp32File = optionalName(C::encoderFp32File),
        };
    }

    /// The encoder file loaded: `encoderFile`, unless the set supports int8
    /// and int8 is not wanted, where `encoderFp32File` (or `encoderFile`
    /// when absent).
    std::string chosenEncoderFile(bool useInt8Encoder) const;
    /// "int8" or "fp32" when the set supports int8, else "default".
    std::string encoderLabel(bool useInt8Encoder) const;
    AppLogger logger() const { return AppLogger(loggerCategory); }
};

/// The untyped operations behind `ParakeetLanguageModels<Config>`.
namespace parakeet_language_models {

/// The loaded models, configuration and vocabulary of a set.
struct LoadedSet {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    /// Present exactly when the set has a joint file.
    std::shared_ptr<coreml::MLModel> joint;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration;
    ParakeetLanguageVocabulary vocabulary;
};

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelFiles& files);
bool modelsExist(const ParakeetLanguageModelFiles& files, const std::filesystem::path& directory);
std::filesystem::path download(const ParakeetLanguageModelFiles& files,
                               const std::optional<std::filesystem::path>& directory, bool useInt8Encoder,
                               bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler);
LoadedSet load(const ParakeetLanguageModelFiles& files, const std::filesystem::path& directory, bool useInt8Encoder,
               std::shared_ptr<const coreml::MLModelConfiguration> configuration,
               const DownloadProgressHandler& progressHandler);
/// The set from the models the hub loaded (by file name) and the vocabulary
/// of `directory`: a missing preprocessor, encoder, decoder or joint fails
/// with its `AsrModelsError.loadingFailed` text.
LoadedSet assemble(const ParakeetLanguageModelFiles& files,
                   const std::map<std::string, std::shared_ptr<coreml::MLModel>>& models,
                   const std::filesystem::path& directory, bool useInt8Encoder,
                   std::shared_ptr<const coreml::MLModelConfiguration> configuration);
ParakeetLanguageVocabulary loadVocabulary(const ParakeetLanguageModelFiles& files,
                                          const std::filesystem::path& directory);

}  // namespace parakeet_language_models

/// A Parakeet model set published one repository per language: preprocessor,
/// encoder (int8 or full precision where the set offers both), decoder, an
/// optional joint network, the configuration it was loaded for, the token
/// vocabulary and the blank id. A plain value; copies share the models.
///
/// The set lives in <models root>/<Config::repo folder name>; a folder given
/// to `download` or `load` must end in that folder name (checked before
/// anything is deleted), and the hub works on it through the models root.
/// Every load and every download goes through the model hub and its recovery.
///
/// Its fields are those of `parakeet_language_models::LoadedSet`
/// (preprocessor, encoder, decoder, joint, configuration, vocabulary), then `blankId`.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : parakeet_language_models::LoadedSet {
    int blankId = Config::blankId;

    static ParakeetLanguageModelFiles files() { return ParakeetLanguageModelFiles::of<Config>(); }

    /// CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
        return parakeet_language_models::defaultConfiguration();
    }
    /// <Application Support>/Ostrelline/Models/<folder name>; creates nothing.
    static std::filesystem::path defaultCacheDirectory() {
        return parakeet_language_models::defaultCacheDirectory(files());
    }
    /// Whether the models and the vocabulary file are present (presence only).
    static bool modelsExist(const std::filesystem::path& directory) {
        return parakeet_language_models::modelsExist(files(), directory);
    }
    /// Makes sure the set's files are in `directory` (default: the cache
    /// directory) and returns it; `force` deletes the folder first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {}) {
        return parakeet_language_models::download(files(), directory, useInt8Encoder, downloadBothEncoders, force,
                                                  progressHandler);
    }
    /// Loads the set from `directory` (downloading what is missing unless
    /// the hub is offline); no configuration means `defaultConfiguration()`.
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                                       std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                       const DownloadProgressHandler& progressHandler = {}) {
        return from(parakeet_language_models::load(files(), directory, useInt8Encoder, std::move(configuration),
                                                   progressHandler));
    }
    /// `download` without force and without the second encoder, then `load`.
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory = std::nullopt, bool useInt8Encoder = true,
        std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
        const DownloadProgressHandler& progressHandler = {}) {
        const std::filesystem::path target = download(directory, useInt8Encoder, false, false, progressHandler);
        return load(target, useInt8Encoder, std::move(configuration), progressHandler);
    }

private:
    static ParakeetLanguageModels from(parakeet_language_models::LoadedSet set) {
        ParakeetLanguageModels models;
        static_cast<parakeet_language_models::LoadedSet&>(models) = std::move(set);
        return models;
    }
};

}  // namespace ostrelline
