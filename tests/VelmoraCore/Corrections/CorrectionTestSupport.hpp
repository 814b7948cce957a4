/*
 * Builds dates, rules and empty tables for tests, with defaults that let a test name just the
 * fields it cares about.
 */
#pragma once

#include <chrono>
#include <string>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "platform/foundation/Dates.hpp"

namespace velmora::testing {

/// A date a whole number of seconds after the reference date (exact in JSON).
inline Date at(double seconds) { return platform::dates::fromTimeIntervalSinceReferenceDate(seconds); }

// Designated initialisers must follow this field order, so reordering the fields breaks tests that
// name them.
struct RuleSpec {
    std::string match;
    std::string replacement;
    CorrectionRuleSource source = CorrectionRuleSource::learned;
    RuleScope scope = RuleScope::global();
    RuleKind kind = RuleKind::wordBoundary;
    std::int64_t score = 2;
    bool isEnabled = true;
    Date lastUpdated = at(0);
    std::int64_t evidenceCount = 2;
};

// Each call draws a new random id, so rules built from equal specs still differ.
inline CorrectionRule makeRule(RuleSpec spec) {
    return CorrectionRule(platform::UUID::random(), spec.match, spec.replacement, spec.scope, spec.kind,
                          spec.evidenceCount, 0, 0, spec.score, spec.isEnabled, spec.source,
                          spec.lastUpdated);
}

inline CorrectionTable emptyTable() { return CorrectionTable({}, {}, {}); }

}  // namespace velmora::testing
