/*
 * Checks the exact user-facing text of each model error, including the advice to delete and
 * download again that follows a compilation failure, and that an error reports the kind of the
 * factory function that made it.
 */
#include "Ostrelline/Foundation/AsrModelsError.hpp"

#include <gtest/gtest.h>

namespace ostrelline {
namespace {

TEST(AsrModelsErrorTest, Descriptions) {
    EXPECT_EQ(AsrModelsError::modelNotFound("vocab.json", "/m/parakeet-ja/vocab.json").description(),
              "ASR model 'vocab.json' not found at: /m/parakeet-ja/vocab.json");
    EXPECT_EQ(AsrModelsError::downloadFailed("x").description(), "Failed to download ASR models: x");
    EXPECT_EQ(AsrModelsError::loadingFailed("x").description(), "Failed to load ASR models: x");
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").description(),
              "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
    EXPECT_EQ(AsrModelsError::loadingFailed("x").kind(), AsrModelsError::Kind::loadingFailed);
}

}  // namespace
}  // namespace ostrelline
