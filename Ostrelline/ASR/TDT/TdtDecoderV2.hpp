#pragma once

#include "Ostrelline/Foundation/ASRConfig.hpp"

namespace ostrelline {

/// Adapts a configuration to the 1024-token vocabularies of the v2 family
/// (TDT v2 and TDT-CTC 110M), whose blank id is 1024.
struct TdtDecoderV2 {
    static constexpr std::int64_t kBlankId = 1024;

    ASRConfig config;

    /// `config` unchanged when its blank id is 1024, else a copy with blank id 1024.
    explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace ostrelline
