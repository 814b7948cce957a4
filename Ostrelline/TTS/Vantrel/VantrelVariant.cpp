// The Vantrel model sizes, their raw values and repositories.
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

namespace {
// Ties the two model sizes to their names and repositories. rawValue() and parse() read this one
// table, so both directions agree, and subdirectory() reuses the raw name.
constexpr platform::RawValueTable<VantrelVariant, 2> table{{{VantrelVariant::micro, "micro"},
                                                            {VantrelVariant::nano, "nano"}}};
}  // namespace

const std::vector<VantrelVariant>& VantrelVariants::allCases() {
    // Kept apart from the table: a new variant has to be added to both.
    static const std::vector<VantrelVariant> cases{VantrelVariant::micro, VantrelVariant::nano};
    return cases;
}

std::string_view VantrelVariants::rawValue(VantrelVariant variant) { return platform::nameOfCase(table, variant); }

std::optional<VantrelVariant> VantrelVariants::parse(std::string_view raw) { return platform::caseNamed(table, raw); }

std::string_view VantrelVariants::subdirectory(VantrelVariant variant) { return rawValue(variant); }

Repo VantrelVariants::repo(VantrelVariant variant) {
    // Whatever is not micro gets the nano repository, so a third variant would need its own
    // branch.
    return variant == VantrelVariant::micro ? Repo(Repo::vantrelMicro) : Repo(Repo::vantrelNano);
}

}  // namespace ostrelline
