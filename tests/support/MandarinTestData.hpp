#pragma once

// Small Mandarin front-end files in their real formats: pinyin dictionary
// records, HMM tables, and a g2pW model directory whose logits depend only on
// the target position.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testsupport {

/// One record of "pinyin_single.bin".
std::string pinyinSingleRecord(uint32_t codePoint, const std::vector<std::string>& readings);
/// One record of "pinyin_phrases.bin".
std::string pinyinPhraseRecord(const std::string& phrase, const std::vector<std::string>& readings);

/// Little-endian float32 values (the start and transition tables).
std::string float32Table(const std::vector<float>& values);
/// One 20-byte record of "jieba_hmm_emit.bin".
std::string emitRecord(uint32_t codePoint, const std::vector<float>& row);

/// A g2pW model directory ("g2pw.mlmodelc" layout) with Int32 inputs
/// input_ids, attention_mask, token_type_ids [1, maxLength] and
/// target_position [1], and logits[k] = weight[k] · target_position + bias[k]
/// as [1, labels] float32 (named `outputName`).
std::filesystem::path writeG2pwModel(const std::filesystem::path& directory, int64_t maxLength,
                                     const std::vector<double>& weight, const std::vector<double>& bias,
                                     const std::string& outputName = "logits");

}  // namespace velmora::testsupport
