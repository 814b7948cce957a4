#pragma once

#include <filesystem>

namespace ostrelline {

/// The root of every speech synthesis model cache: `<home>/.cache/ostrelline`.
/// Engine folders lie below it under `Models/<folder>`.
namespace TtsCacheDirectory {

/// Creates the root with its missing parents when nothing exists at its path
/// (an existing entry, even a plain file, counts as present) and returns it.
/// A failure to create it is the platform's file error.
std::filesystem::path ensure();
/// `ensure()/Models`, the default root of the engines' model folders, created
/// when nothing is at its path; either step's file error is passed on.
std::filesystem::path ensureModels();

}  // namespace TtsCacheDirectory

/// The Kokoro asset folder (English front-end models, vocabulary and
/// lexicon): `TtsCacheDirectory::ensure()/Models/kokoro`.
namespace KokoroAssetDirectory {

/// The folder below `root`, as a path (nothing is created).
std::filesystem::path under(const std::filesystem::path& root);
/// `under(TtsCacheDirectory::ensure())`; the root's error is passed on.
std::filesystem::path ensureRoot();

}  // namespace KokoroAssetDirectory

}  // namespace ostrelline
