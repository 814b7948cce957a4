/*
 * Runs a callable and marks the test failed, without ending it, unless an ASRError with exactly
 * the expected description comes out; exceptions of other types pass on to the caller.
 */
#pragma once

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "Ostrelline/Foundation/ASRError.hpp"

namespace ostrelline::testing {

/// Expects `body` to throw `ASRError.processingFailed` with exactly `message`.
template <class Body>
void expectProcessingFailed(Body&& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "expected processingFailed: " << message;
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: " + message);
    }
}

}  // namespace ostrelline::testing
