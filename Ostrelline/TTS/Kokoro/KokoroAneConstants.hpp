#pragma once

#include <cstdint>
#include <string_view>

namespace ostrelline {

/// Every fixed number and asset name the Kokoro engine shares.
struct KokoroAneConstants {
    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";
    static constexpr std::string_view defaultVoiceJapanese = "jf_alpha";

    /// Output sample rate of every synthesis, in Hz.
    static constexpr int64_t sampleRate = 24000;
    static constexpr int32_t bosTokenId = 0;
    static constexpr int32_t eosTokenId = 0;
    /// Longest token sequence fed to the first stage, both boundary tokens included.
    static constexpr int64_t maxInputTokens = 512;
    /// Longest phoneme sequence accepted (characters).
    static constexpr int64_t maxPhonemeLength = 510;
    /// Voice-pack rows: one per phoneme-sequence length.
    static constexpr int64_t voicePackRows = 510;
    /// Values per voice-pack row: two style vectors of 128.
    static constexpr int64_t voicePackCols = 256;
    /// Cap on the sum of the predicted durations.
    static constexpr int64_t maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;

    // Mandarin front-end assets (local and remote names are the same).
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view g2pRemoteRepo = "Harrowmere/kokoro-82m-coreml";
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
};

}  // namespace ostrelline
