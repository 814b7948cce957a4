// The builder the German, Spanish and French grammars share: cardinals with
// each language's scales, ordinals, decimals with a decimal comma, money,
// measures, times, dates, telephone numbers, e-mail and web addresses,
// fractions and abbreviations, over one language's vocabulary. Classes keep
// digits; the verbalizer spells them.
#include "European.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace grammars::european {

bool endsWith(const std::string& word, const std::string& tail) {
    return word.size() >= tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
}

std::string padded(int n, int width) {
    std::string out = std::to_string(n);
    return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(out.size()))), '0') + out;
}

std::string capitalised(const std::string& word) {
    if (word.compare(0, 2, "\xC3\xBC") == 0) return "\xC3\x9C" + word.substr(2);  // ü
    std::string out = word;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

Fst thousandsOrdinal(const std::string& letter, const std::function<std::string(int)>& whole,
                     const std::function<std::string(int)>& head, const std::function<std::string(int)>& tail) {
    Pairs wholes, heads, tails;
    for (int t = 1; t <= 999; ++t) {
        wholes.emplace_back(std::to_string(t), whole(t));
        heads.emplace_back(std::to_string(t), head(t));
    }
    for (int r = 1; r <= 999; ++r) tails.emplace_back(padded(r, 3), " " + tail(r));
    return optimize(concat({unite({concat({stringMap(wholes), remove("000")}), concat({stringMap(heads), stringMap(tails)})}),
                            remove(letter)}));
}

Pairs withLowerCase(const Pairs& pairs) {
    Pairs out = pairs;
    for (const auto& [written, spoken] : pairs) {
        std::string lower = written;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool taken = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == lower; });
        if (!taken) out.emplace_back(lower, spoken);
    }
    return out;
}

void addPoweredUnits(std::vector<Unit>& units, const std::vector<std::string>& lengths,
                     const std::array<std::string, 4>& squareAndCube) {
    std::vector<Unit> powered;
    for (const auto& length : lengths) {
        const auto unit = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.written[0] == length; });
        if (unit == units.end()) continue;
        powered.push_back({poweredSymbols(length, 2), unit->one + " " + squareAndCube[0], unit->many + " " + squareAndCube[1]});
        powered.push_back({poweredSymbols(length, 3), unit->one + " " + squareAndCube[2], unit->many + " " + squareAndCube[3]});
    }
    units.insert(units.end(), powered.begin(), powered.end());
}

const std::vector<VulgarFraction>& vulgarFractions() {
    static const std::vector<VulgarFraction> all = [] {
        std::vector<VulgarFraction> out;
        for (const auto& [written, fraction] : fractionCharacters()) {
            const auto slash = fraction.find('/');
            out.push_back({written.c_str(), std::stoi(fraction.substr(0, slash)), std::stoi(fraction.substr(slash + 1))});
        }
        return out;
    }();
    return all;
}

Pairs vulgarFractionFields() {
    Pairs fields;
    for (const auto& f : vulgarFractions()) {
        fields.emplace_back(f.written, "numerator: \"" + std::to_string(f.numerator) + "\" denominator: \"" +
                                           std::to_string(f.denominator) + "\" ");
    }
    return fields;
}

Pairs romanPairs() {
    Pairs romans;
    for (int n = 1; n <= 39; ++n) romans.emplace_back(romanNumeral(n), std::to_string(n));
    return romans;
}

Fst latinWord() {
    const Fst latin1Letter = concat({accept("\xC3"), unite({byteRange(0x80, 0x96), byteRange(0x98, 0xB6),
                                                              byteRange(0xB8, 0xBF)})});
    const Fst letter = optimize(unite({byteRange('A', 'Z'), byteRange('a', 'z'), latin1Letter}));
    return optimize(concat({letter, star(unite({letter, accept("-")}))}));
}

// A string map over many pairs, built in slices (one union of thousands of
// paths copies its states once per path).
Fst largeStringMap(const Pairs& pairs) {
    std::vector<Fst> slices;
    for (std::size_t at = 0; at < pairs.size(); at += 500) {
        slices.push_back(stringMap(Pairs(pairs.begin() + static_cast<std::ptrdiff_t>(at),
                                         pairs.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, pairs.size())))));
    }
    return optimize(unite(slices));
}

// Accepts exactly one of `words`.
Fst anyWord(const std::vector<std::string>& words) {
    std::vector<Fst> parts;
    for (const auto& word : words) parts.push_back(accept(word));
    return optimize(unite(parts));
}

// Three digits 000..999 to spoken text through `spell`, nothing for 000.
Fst groupMap(const std::function<std::string(int)>& spell, const std::string& before, bool zeroToNothing) {
    Pairs pairs;
    for (int n = 0; n < 1000; ++n) {
        char three[4];
        std::snprintf(three, sizeof three, "%03d", n);
        if (n == 0) {
            if (zeroToNothing) pairs.emplace_back(three, "");
            continue;
        }
        pairs.emplace_back(three, before + spell(n));
    }
    return stringMap(pairs);
}

Fst leadMap(const std::function<std::string(int)>& spell) {
    Pairs pairs;
    for (int n = 1; n < 1000; ++n) pairs.emplace_back(std::to_string(n), spell(n));
    return stringMap(pairs);
}

// Digits without a leading zero to words, up to the language's largest
// scale; `last` spells the final group (so that it may agree with a noun).
// A group that counts thousands of the next scale ("mil" in "mil
// millones") makes the next group say its word even when it is zero.
Fst cardinalWords(const Spelling& s, const std::function<std::string(int)>& last, int scales) {
    const int top = 1 + std::min(scales, static_cast<int>(s.scales.size()));  // groups above the units
    // A scale's group: its one, or the number before a noun and its word.
    const Fst three = repeat(byteRange('0', '9'), 3);
    const Fst manyGroups = optimize(difference(three, unite({accept("000"), accept("001")})));
    const Fst manyLeads = optimize(difference(concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2)}), accept("1")));
    const Fst beforeGroup = optimize(compose(manyGroups, groupMap(s.beforeNoun, s.joiner, false)));
    const Fst beforeLead = optimize(compose(manyLeads, leadMap(s.beforeNoun)));
    auto scaleOf = [&](int k) -> const Scale& { return s.scales[static_cast<std::size_t>(k - 2)]; };
    auto group = [&](int k, bool withZero) {  // three digits of group k >= 2, not 000 unless `withZero`
        const Scale& scale = scaleOf(k);
        Fst g = unite({cross("001", s.joiner + scale.one), concat({beforeGroup, insert(scale.many)})});
        return withZero ? unite({cross("000", ""), g}) : g;
    };
    auto thousandsOfNext = [&](int k) { return k >= 2 && scaleOf(k).thousandsOfNext; };
    // One machine whose groups are shared: tails[k][p] is the state that
    // reads groups k down to the units, p after a group that counts
    // thousands of scale k (which then says its word even for 000). Each
    // group's machine is added once and its final states lead on, by an arc
    // that reads nothing, to the tail below.
    Fst out;
    const int start = out.AddState();
    out.SetStart(start);
    auto embed = [&](const Fst& f, int next) {  // next < 0: f's final states stay final
        const int offset = out.NumStates();
        for (int q = 0; q < f.NumStates(); ++q) out.AddState();
        for (int q = 0; q < f.NumStates(); ++q) {
            for (fst::ArcIterator<Fst> it(f, q); !it.Done(); it.Next()) {
                auto arc = it.Value();
                arc.nextstate += offset;
                out.AddArc(offset + q, arc);
            }
            const auto final = f.Final(q);
            if (final == fst::TropicalWeight::Zero()) continue;
            if (next < 0) {
                out.SetFinal(offset + q, final);
            } else {
                out.AddArc(offset + q, fst::StdArc(0, 0, final, next));
            }
        }
        return offset + f.Start();
    };
    std::vector<std::array<int, 2>> tails(static_cast<std::size_t>(top), {-1, -1});
    tails[0][0] = embed(groupMap(last, s.joiner, true), -1);
    for (int k = 1; k < top; ++k) {
        const auto& below = tails[static_cast<std::size_t>(k - 1)];
        int& plain = tails[static_cast<std::size_t>(k)][0];
        if (k == 1) {
            plain = embed(groupMap(s.thousands, s.joiner, true), below[0]);
        } else if (thousandsOfNext(k)) {
            plain = out.AddState();
            out.AddArc(plain, fst::StdArc(0, 0, fst::TropicalWeight::One(), embed(remove("000"), below[0])));
            out.AddArc(plain, fst::StdArc(0, 0, fst::TropicalWeight::One(), embed(group(k, false), below[1])));
        } else {
            plain = embed(group(k, true), below[0]);
        }
        if (k >= 2) {
            const Scale& scale = scaleOf(k);
            std::string word = scale.many;
            while (!word.empty() && word.front() == ' ') word.erase(0, 1);
            const Fst after = unite({cross("000", s.joiner + word), cross("001", s.joiner + s.beforeNoun(1) + scale.many),
                                     concat({beforeGroup, insert(scale.many)})});
            tails[static_cast<std::size_t>(k)][1] = embed(after, below[0]);
        }
    }
    auto lead = [&](const Fst& f, int next) { out.AddArc(start, fst::StdArc(0, 0, fst::TropicalWeight::One(), embed(f, next))); };
    lead(cross("0", s.zero), -1);
    lead(leadMap(last), -1);
    for (int k = 1; k <= top; ++k) {
        const Fst first = k == 1 ? leadMap(s.thousands)
                                 : unite({cross("1", scaleOf(k).one), concat({beforeLead, insert(scaleOf(k).many)})});
        lead(first, tails[static_cast<std::size_t>(k - 1)][thousandsOfNext(k) ? 1 : 0]);
    }
    // Up to the millions the machine stays small determinised; beyond, the
    // union would carry every scale's reading of the first digits to the end.
    return top <= 2 ? optimize(out) : compact(out);
}

namespace {

Fst digitNames(const Spelling& s) {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 0 ? s.zero : s.words(d));
    const Fst one = stringMap(pairs);
    return optimize(one + star(insert(" ") + one));
}

}  // namespace

LanguageGrammars build(const Vocabulary& lang) {
    const Spelling& s = lang.spelling;
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst digit1 = byteRange('0', '9');
    const Fst digits = plus(digit1);
    std::vector<Fst> separators;
    for (const auto& sep : lang.groupSeparators) separators.push_back(remove(sep));
    const Fst groupSep = optimize(unite(separators));
    const int groups = 2 + static_cast<int>(s.scales.size());  // of three digits, the units included
    const Fst number = optimize(unite({accept("0"), concat({byteRange('1', '9'), repeat(digit1, 0, 3 * groups - 1)}),
                                       concat({byteRange('1', '9'), repeat(digit1, 0, 2),
                                               repeat(concat({groupSep, repeat(digit1, 3)}), 1, groups - 1)})}));
    // Amounts (decimals, money, measures, fractions) up to the millions, as
    // their readers go; a cardinal on its own up to the largest scale.
    const Fst amountNumber = optimize(compose(number, repeat(digit1, 1, 9)));
    // A minus as typed or as typeset (U+2212).
    const Fst sign = optional(field("negative", unite({accept("-"), cross("\xE2\x88\x92", "-")})));
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", number), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    // Two commas or more between groups of three cannot be a decimal: "1,000,000" groups thousands the English way.
    classes.push_back(classToken("cardinal", sign + field("integer", concat({byteRange('1', '9'), repeat(digit1, 0, 2),
                                                                            repeat(concat({remove(","), repeat(digit1, 3)}), 2, 6)})),
                                 0.9f));
    // A decimal without its whole part (",5") is read with a zero.
    const Fst decimalFields = concat({unite({field("integer_part", amountNumber), field("integer_part", insert("0"))}),
                                      remove(","), field("fractional_part", digits)});
    classes.push_back(classToken("decimal", sign + decimalFields, 1.0f));
    // A number as one of several tokens a class writes (the ends of a range),
    // in the form it has on its own ("uno", not "un").
    const Fst alone = field("morphosyntactic_features", insert("n"));
    const Fst numberToken = optimize(unite({plainToken("cardinal", sign + field("integer", number) + alone),
                                            plainToken("decimal", sign + decimalFields)}));
    // Dotted groups that are no number's thousands (IP addresses, versions):
    // each group a number, the dot said ("2.3.1" -> "dos punto tres punto uno").
    // Numbers of one to three digits as words (a leading zero spelled).
    const Fst smallNumber = optimize(unite({leadMap(s.words), cross("0", s.zero),
                                            compose(concat({accept("0"), plus(digit1)}), digitNames(s))}));
    if (!lang.dot.empty()) classes.push_back(weighted(nameToken(dottedGroups(smallNumber, lang.dot)), 1.5f));
    // Percentages, the sign after a space (a no-break one in French typography) or none.
    Fst percentFields;
    {
        const Fst gap = removeOutput(unite({accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")}));
        const Fst amount = concat({field("integer_part", amountNumber),
                                   optional(concat({remove(","), field("fractional_part", digits)}))});
        percentFields = optimize(concat({sign, amount, optional(gap), remove("%"), field("units", insert("percent"))}));
        classes.push_back(classToken("measure", percentFields, 0.9f));
    }
    // A no-break space (French typography) counts as a space inside a class.
    const Fst wideSpace = removeOutput(plus(unite({accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")})));
    const Fst optionalGap = optional(wideSpace);
    const Fst notOneNumber = optimize(compose(difference(amountNumber, accept("1")), amountNumber));
    Written w;
    w.digit = digit1;
    w.digits = digits;
    w.number = number;
    w.groupSep = groupSep;
    w.sign = sign;
    w.space = space;
    w.wideSpace = wideSpace;
    w.notOneNumber = notOneNumber;
    w.ordinalNumber = optimize(unite({concat({byteRange('1', '9'), repeat(digit1, 0, 5)}),
                                      concat({byteRange('1', '9'), repeat(digit1, 0, 2), groupSep, repeat(digit1, 3)})}));
    // Ordinals: the number and its written suffix; the value carries the
    // form the verbalizer speaks.
    if (lang.ordinalForms) classes.push_back(classToken("ordinal", field("integer", unite(lang.ordinalForms(w))), 1.0f));
    // The dash of a range: a hyphen, an en dash (spaced or not) or an em dash.
    std::vector<Fst> ranges;  // the forms of ranges the classes below add
    Fst moneyFields, measureFields;
    // Money: a symbol or code before or after the amount, the currency's name
    // in the number the amount asks for; cents and a scale word ("€1,5
    // Millionen") may follow the amount.
    {
        // Cents: two digits (zeros after them dropped) or one digit (its ten).
        const Fst zeros = removeOutput(star(accept("0")));
        // A full stop before one or two digits is a decimal point too ("$2.50"): it never groups fewer than three.
        const Fst oneOrTwo = unite({difference(repeat(digit1, 2), accept("01")), concat({digit1, insert("0")})});
        const Fst dotCentOne = concat({remove("."), field("fractional_part", accept("01"))});
        const Fst dotCentsMany = concat({remove("."), field("fractional_part", compose(difference(repeat(digit1, 1, 2), unite({accept("0"), accept("00")})), oneOrTwo))});
        const Fst centsOne = unite({concat({remove(","), field("fractional_part", concat({accept("01"), zeros}))}), dotCentOne});
        const Fst centsMany = unite({concat({remove(","), field("fractional_part",
                                                                unite({concat({difference(repeat(digit1, 2), accept("01")), zeros}),
                                                                       concat({digit1, insert("0")})}))}),
                                     dotCentsMany});
        // "$1,000.50": thousands grouped with commas before a decimal point, the English way, are nothing else.
        const Fst commaGrouped = field("integer_part", concat({byteRange('1', '9'), repeat(digit1, 0, 2),
                                                               plus(concat({remove(","), repeat(digit1, 3)}))}));
        // "12,- €": whole units written with a dash for the cents.
        const Fst noCents = optional(unite({removeOutput(anyWord({",-", ",--", ",\xE2\x80\x93", ".00", ".0"})),
                                             concat({remove(","), removeOutput(plus(accept("0")))})}));
        // Cents without a whole part ("$.99", ",50 €"): a full stop there
        // cannot group thousands.
        const Fst noWhole = concat({field("integer_part", insert("0")), removeOutput(anyOf(",."))});
        const Fst bareCentOne = concat({noWhole, field("fractional_part", accept("01"))});
        const Fst bareCentsMany = concat({noWhole, field("fractional_part", difference(repeat(digit1, 2), unite({accept("01"), accept("00")})))});
        const Fst amounts[2][3] = {
            {field("integer_part", accept("1")) + noCents, field("integer_part", accept("1")) + centsOne,
             field("integer_part", accept("1")) + centsMany},
            {unite({field("integer_part", notOneNumber) + noCents, concat({commaGrouped, remove(".00")})}),
             unite({field("integer_part", notOneNumber) + centsOne, bareCentOne, commaGrouped + dotCentOne}),
             unite({field("integer_part", notOneNumber) + centsMany, bareCentsMany, commaGrouped + dotCentsMany})}};
        const Fst scaled = concat({field("integer_part", amountNumber),
                                   optional(concat({remove(","), field("fractional_part", digits)})), wideSpace,
                                   field("quantity", stringMap(withLowerCase(lang.quantities)))});
        // More than cents: "$2,201" is two point two zero one dollars.
        const Fst decimalAmount = concat({field("integer_part", amountNumber), remove(","),
                                          // Zeros after the last digit go unsaid: "$2,2010" is two point two zero one dollars.
                                          field("fractional_part", compose(difference(digits, unite({concat({repeat(digit1, 2), star(accept("0"))}), digit1, plus(accept("0"))})),
                                                                           concat({star(digit1), byteRange('1', '9'), removeOutput(star(accept("0")))}))),
                                          field("quantity", insert("-"))});
        std::vector<Fst> forms;
        for (const auto& c : lang.currencies) {
            const Fst written = removeOutput(anyWord(c.written));
            for (int major = 0; major < 2; ++major) {
                for (int minor = 0; minor < 3; ++minor) {
                    Fst names = field("currency_maj", insert(major == 0 ? c.one : c.many));
                    if (minor) names = names + field("currency_min", insert(minor == 1 ? c.minorOne : c.minorMany));
                    if (c.feminine) names = names + field("morphosyntactic_features", insert("f"));
                    const Fst& amount = amounts[major][minor];
                    forms.push_back(concat({amount, optionalGap, written, names}));
                    forms.push_back(concat({written, names, optionalGap, amount}));
                }
            }
            // "5€50", "5 € 50": the cents after the sign (French usage).
            if (lang.centsAfterSign) {
                for (int major = 0; major < 2; ++major) {
                    const Fst integer = field("integer_part", major == 0 ? accept("1") : notOneNumber);
                    for (int minor = 1; minor < 3; ++minor) {
                        const Fst centsAfter = field("fractional_part", minor == 1 ? accept("01")
                                                                                   : difference(repeat(digit1, 2), accept("01")));
                        forms.push_back(concat({integer, optionalGap, written,
                                                field("currency_maj", insert(major == 0 ? c.one : c.many)),
                                                field("currency_min", insert(minor == 1 ? c.minorOne : c.minorMany)),
                                                optionalGap, centsAfter}));
                    }
                }
            }
            const Fst plural = concat({written, field("currency_maj", insert(c.many))});
            // "€10-20": the sign before the first end, read after the second.
            if (!lang.rangeWord.empty()) {
                ranges.push_back(rangeOf(concat({written, plainToken("cardinal", field("integer", amountNumber))}), sayWord(lang.rangeWord),
                                         plainToken("money", concat({field("integer_part", notOneNumber),
                                                                     field("currency_maj", insert(c.many))}))));
            }
            forms.push_back(concat({scaled, optionalGap, plural}));
            forms.push_back(concat({plural, optionalGap, scaled}));
            forms.push_back(concat({decimalAmount, optionalGap, plural}));
            forms.push_back(concat({plural, optionalGap, decimalAmount}));
        }
        moneyFields = optimize(unite(forms));
        classes.push_back(classToken("money", moneyFields, 1.0f));
    }
    // Measures: the unit in full, singular after exactly one; a feminine unit
    // marks its gender for the number ("una hora", "eine Stunde").
    {
        // Each unit as written and in lower case where that is no other unit's.
        std::vector<std::string> taken;
        for (const auto& unit : lang.units) taken.insert(taken.end(), unit.written.begin(), unit.written.end());
        Pairs one, many, decimal, per, denominators, ofFraction, halves, oneMixed;
        Pairs perUnits[2][2];  // "km/h", "km / h": a unit per another, by [many][feminine]
        const Fst slash = rateSlash();
        for (const auto& unit : lang.units) {
            for (const auto& written : unit.written) denominators.emplace_back(written, unit.one);
        }
        // Per a count of a unit: "l/100 km" -> "Liter pro hundert Kilometer".
        Pairs countedDenominators;
        for (const int count : {10, 100, 1000}) {
            for (const auto& unit : lang.units) {
                for (const auto& written : unit.written) {
                    for (const char* gap : {"", " "}) {
                        const std::string said = count == 1000 ? s.thousands(1) : s.words(count);
                        countedDenominators.emplace_back(std::to_string(count) + gap + written, said + " " + unit.many);
                    }
                }
            }
        }
        const Fst denominator = unite({stringMap(denominators), largeStringMap(countedDenominators)});
        for (const auto& unit : lang.units) {
            const std::string gender = unit.feminine ? "morphosyntactic_features: \"f\" " : "";
            std::vector<std::string> spellings = unit.written;
            for (const auto& written : unit.written) {
                std::string lower = written;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (std::find(taken.begin(), taken.end(), lower) == taken.end()) {
                    spellings.push_back(lower);
                    taken.push_back(lower);
                }
            }
            for (const auto& written : spellings) {
                one.emplace_back(written, "units: \"" + unit.one + "\" " + gender);
                // "1 3/5 mph": more than one of a unit per another ("millas por hora").
                const bool several = unit.one.find(" " + lang.per + " ") != std::string::npos;
                oneMixed.emplace_back(written, "units: \"" + (several ? unit.many : unit.one) + "\" " + gender);
                many.emplace_back(written, "units: \"" + unit.many + "\" " + gender);
                decimal.emplace_back(written, "units: \"" + unit.many + "\" " + gender);
                // "56,3 /km²": per unit.
                per.emplace_back("/" + written, "units: \"" + lang.per + " " + unit.one + "\" ");
                per.emplace_back("/ " + written, "units: \"" + lang.per + " " + unit.one + "\" ");
                // The numerator's units by number and gender, the denominator after them once per group.
                perUnits[0][unit.feminine].emplace_back(written, "units: \"" + unit.one);
                perUnits[1][unit.feminine].emplace_back(written, "units: \"" + unit.many);
                if (lang.unitOfFraction) ofFraction.emplace_back(written, "units: \"" + lang.unitOfFraction(unit) + "\" ");
                if (lang.halfUnit) {
                    for (const std::string half : {"1/2", "\xC2\xBD"}) {
                        halves.emplace_back(half + written, lang.halfUnit(unit));
                        halves.emplace_back(half + " " + written, lang.halfUnit(unit));
                    }
                }
            }
        }
        const Fst amount = concat({field("integer_part", amountNumber), optional(concat({remove(","), field("fractional_part", digits)}))});
        const Fst slashFraction = concat({field("numerator", concat({byteRange('1', '9'), repeat(digit1, 0, 2)})), remove("/"),
                                          field("denominator", concat({byteRange('1', '9'), repeat(digit1, 0, 3)}))});
        const Fst vulgar = stringMap(vulgarFractionFields());
        const Fst fraction = unite({slashFraction, vulgar});
        // After a whole number: "1 1/2", and a fraction character with or without a space ("2½ kg").
        const Fst mixed = unite({concat({space, slashFraction}), concat({optional(space), vulgar})});
        Fst perUnit[2];
        for (int several = 0; several < 2; ++several) {
            std::vector<Fst> genders;
            for (int female = 0; female < 2; ++female) {
                genders.push_back(concat({stringMap(perUnits[several][female]), slash, insert(" " + lang.per + " "), denominator,
                                          insert(female ? "\" morphosyntactic_features: \"f\" " : "\" ")}));
            }
            perUnit[several] = optimize(unite(genders));
        }
        const Fst& perOne = perUnit[0];
        const Fst& perMany = perUnit[1];
        const Fst forms = unite({concat({sign, field("integer", accept("1")), optionalGap, unite({stringMap(one), perOne})}),
                                 concat({sign, field("integer", notOneNumber), optionalGap, unite({stringMap(many), perMany})}),
                                 concat({sign, decimalFields, optionalGap, unite({stringMap(decimal), perMany})}),
                                 concat({sign, amount, optionalGap, stringMap(per)}),
                                 // "2,2 Millionen km/h".
                                 concat({sign, amount, wideSpace, field("quantity", stringMap(withLowerCase(lang.quantities))),
                                         wideSpace, stringMap(decimal)}),
                                 // "1 1/2 ft".
                                 concat({sign, field("integer", accept("1")), mixed, optionalGap, stringMap(oneMixed)}),
                                 concat({sign, field("integer", notOneNumber), mixed, optionalGap, stringMap(many)})});
        // "2/3 l": a fraction of the unit.
        measureFields = ofFraction.empty() ? optimize(forms)
                                           : optimize(unite({forms, concat({fraction, optionalGap, stringMap(ofFraction)})}));
        classes.push_back(classToken("measure", measureFields, 0.9f));
        if (!halves.empty()) classes.push_back(weighted(nameToken(stringMap(halves)), 0.8f));
        // An amount per unit: "0,30 €/kWh" -> "... Cent pro Kilowattstunde".
        Pairs perName;
        for (const auto& [written, name] : denominators) perName.emplace_back(written, lang.per + " " + name);
        classes.push_back(weighted(concat({plainToken("money", moneyFields), slash, nameToken(stringMap(perName))}), 1.0f));
    }
    // Ranges ("40-45", "5-10 %", "10-20 €", "1914-1918"), dimensions ("3 x 4
    // m", "2x4") and arithmetic ("2 + 3 = 5"): numbers with the words
    // between them, the last one read with its unit or currency.
    {
        const Fst withUnit = optimize(unite({plainToken("measure", percentFields), plainToken("measure", measureFields),
                                             plainToken("money", moneyFields)}));
        const Fst last = optimize(unite({numberToken, withUnit}));
        if (!lang.rangeWord.empty()) {
            // Bare numbers of four digits or more are ends only as years
            // (1914-1918); "1234-5678" is no range.
            const Fst longRun = concat({byteRange('1', '9'), repeat(digit1, 3, 30)});
            const Fst year = unite({concat({accept("1"), repeat(digit1, 3)}), concat({accept("20"), repeat(digit1, 2)})});
            const Fst end = optimize(unite({plainToken("cardinal", sign + field("integer", compose(difference(number, difference(longRun, year)), number)) + alone),
                                            plainToken("decimal", sign + decimalFields)}));
            ranges.push_back(rangeOf(end, sayWord(lang.rangeWord), unite({end, withUnit})));
            ranges.push_back(rangeOf(numberToken, sayWord(lang.rangeWord), withUnit));
            classes.push_back(weighted(optimize(unite(ranges)), 1.0f));
        }
        // Codes of words and numbers joined by hyphens, each part read as
        // its class and the hyphen silent: "COVID-19", "1,2-a", "A-320".
        {
            const Fst anyText = star(byteRange(1, 255));
            const Fst word = nameToken(optimize(difference(latinWord(), concat({anyText, accept("-"), anyText}))));
            const Fst count = unite({plainToken("cardinal", field("integer", number) + alone), plainToken("decimal", decimalFields)});
            const Fst part = unite({word, count});
            const Fst before = star(concat({part, remove("-")})), after = star(concat({remove("-"), part}));
            classes.push_back(weighted(optimize(unite({concat({before, word, remove("-"), before, count, after}),
                                                       concat({before, count, remove("-"), before, word, after})})), 1.5f));
        }
        if (!lang.dimensionBy.empty()) {
            const Fst by = concat({dimensionCross(), sayWord(lang.dimensionBy)});
            classes.push_back(weighted(optimize(concat({numberToken, star(concat({by, numberToken})), by, last})), 1.0f));
        }
        // A word written short before a number or a range of them: "S. 5" -> "Seite fünf", "S. 40-45" -> "Seiten ...".
        if (!lang.rangeWord.empty()) {
            const Fst counted = plainToken("cardinal", concat({field("integer", number), alone}));
            const Fst several = rangeOf(counted, sayWord(lang.rangeWord), counted);
            std::vector<Fst> forms;
            for (const auto& word : lang.beforeNumbers) {
                forms.push_back(concat({nameToken(cross(word.written, word.one)), space, counted}));
                forms.push_back(concat({nameToken(cross(word.written, word.many)), space, several}));
            }
            if (!forms.empty()) classes.push_back(weighted(unite(forms), 1.9f));
        }
        // A score or a ratio: "2:1", "1:100"; with two digits after the colon it is a time.
        if (!lang.ratio.empty()) {
            const Fst count = plainToken("cardinal", concat({field("integer", number), alone}));
            const Fst after = plainToken("cardinal", concat({field("integer", compose(difference(number, repeat(digit1, 2)), number)), alone}));
            classes.push_back(weighted(concat({count, remove(":"), sayWord(lang.ratio), after}), 1.0f));
        }
        // A raised exponent: "10⁶", "10⁻³", "2³".
        if (!lang.power.empty()) {
            const Fst exponent = plainToken("cardinal", concat({optional(field("negative", cross("\xE2\x81\xBB", "-"))),
                                                                field("integer", plus(superscriptDigit())), alone}));
            classes.push_back(weighted(concat({numberToken, sayWord(lang.power), exponent}), 1.0f));
        }
        if (!lang.equals.empty()) {
            auto said = [&](const std::vector<std::string>& marks, const std::string& word) {
                std::vector<std::string> spaced = marks;
                for (const auto& mark : marks) spaced.push_back(" " + mark + " ");
                return concat({removeOutput(anyWord(spaced)), sayWord(word)});
            };
            const Fst operation = unite({said({"+"}, lang.plusSign), said({"-", "\xE2\x88\x92"}, s.minus),
                                         said({"x", "\xC3\x97", "*"}, lang.times), said({"\xC3\xB7", "/", ":"}, lang.divided)});
            classes.push_back(weighted(optimize(concat({numberToken, star(concat({operation, numberToken})), said({"="}, lang.equals),
                                                        numberToken})), 1.0f));
        }
    }
    // Times: 14:30 and 14:30:15, 24:00 included; 14h30 or 14 h 30 in French;
    // a written "Uhr" or "h" after the time is read with it (14:30 Uhr, or
    // 14.30 Uhr, where the word tells the time from a number); Spanish
    // 12-hour times with their meridiem.
    {
        Pairs hours;
        for (int h = 0; h <= 24; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        const Fst sixty = concat({byteRange('0', '5'), digit1});
        const Fst minutes = field("minutes", sixty);
        const Fst seconds = optional(concat({remove(":"), field("seconds", sixty)}));
        const Fst hour = field("hours", stringMap(hours));
        std::vector<Fst> forms = {concat({hour, remove(":"), minutes, seconds})};
        if (lang.timeForms) {
            for (auto& form : lang.timeForms(w, hour, minutes)) forms.push_back(std::move(form));
        }
        if (!lang.timeSuffixes.empty()) {
            const Fst suffix = concat({optional(space), removeOutput(anyWord(lang.timeSuffixes))});
            forms.push_back(concat({hour, removeOutput(anyOf(":.")), minutes, seconds, suffix}));
        }
        // A time zone after the time, spelled: "5:02 pst".
        Pairs zones;
        for (const char* zone : {"utc", "gmt", "cet", "cest", "wet", "eet", "bst", "est", "edt", "cst", "cdt", "mst",
                                 "mdt", "pst", "pdt"}) {
            std::string spelled, upper = zone;
            for (const char* c = zone; *c; ++c) spelled += std::string(spelled.empty() ? "" : " ") + *c;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const auto named = std::find_if(lang.zoneNames.begin(), lang.zoneNames.end(), [&](const auto& p) { return p.first == zone; });
            if (named != lang.zoneNames.end()) continue;
            zones.emplace_back(zone, spelled);
            zones.emplace_back(upper, spelled);
        }
        for (const auto& [zone, name] : lang.zoneNames) {
            std::string upper = zone;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            zones.emplace_back(zone, name);
            zones.emplace_back(upper, name);
        }
        const Fst zoneField = concat({space, field("zone", stringMap(zones))});
        classes.push_back(classToken("time", concat({unite(forms), optional(zoneField)}), 1.0f));
        // A zone with its offset, part by part, after a time or on its own:
        // "gmt-4:30" -> "g m t menos cuatro treinta".
        const Fst offsets = nameToken(zoneOffset(zones, smallNumber, lang.plusSign, s.minus));
        classes.push_back(optimize(concat({classToken("time", unite(forms), 1.0f), space, offsets})));
        classes.push_back(weighted(offsets, 1.0f));
    }
    // Telephone numbers: the groups as written, with or without the country
    // code; the verbalizer reads them digit by digit (in French, in pairs).
    {
        const Fst separator = cross(unite({accept(" "), accept("-"), accept("/"), accept(" - "), accept(" / "),
                                           accept("\xC2\xA0")}), accept(" "));
        auto group = [&](int lo, int hi) { return repeat(digit1, lo, hi); };
        // "+49 (0)89 ...": the trunk zero in brackets is not dialled from abroad.
        const Fst trunk = optional(removeOutput(concat({accept("(0)"), star(anyOf(" "))})));
        // The country code after "+" or the international prefix "00".
        const Fst country = concat({removeOutput(anyWord({"+", "00"})), field("country_code", group(1, 3)),
                                    removeOutput(plus(anyOf(" -"))), trunk});
        const Fst domestic = lang.nationalTelephone(w, separator);
        const Fst international = unite({concat({group(1, 4), repeat(concat({separator, group(2, 8)}), 1, 4)}), group(6, 12)});
        // "ext. 12": the extension dialled after the number.
        // A comma may stand before it ("800-555-0199, ext. 4").
        const Fst dialled = concat({optional(remove(",")), space,
                                    removeOutput(anyWord({"ext.", "ext", "Ext.", "Ext", "EXT.", "EXT", "x"})), optional(space),
                                    field("extension", group(1, 5))});
        const Fst extension = optional(dialled);
        classes.push_back(classToken("telephone", concat({unite({field("number_part", domestic),
                                                                 concat({country, field("number_part", domestic)}),
                                                                 concat({country, field("number_part", international)})}),
                                                          extension}), 0.5f));
        // A local number of seven digits with its extension: "555-1234 ext. 12".
        classes.push_back(classToken("telephone", concat({field("number_part", concat({group(3, 3), separator, group(4, 4)})),
                                                          dialled}), 0.5f));
    }
    // E-mail and web addresses.
    {
        const Fst letterOrDigit = unite({byteRange('a', 'z'), byteRange('A', 'Z'), digit1});
        const Fst label = concat({letterOrDigit, star(unite({letterOrDigit, accept("-")}))});
        const Fst userChar = unite({letterOrDigit, anyOf("._%+-")});
        const Fst topLevel = concat({byteRange('a', 'z'), plus(byteRange('a', 'z'))});
        const Fst host = concat({label, star(concat({accept("."), label})), accept("."), topLevel});
        const Fst path = concat({accept("/"), star(unite({letterOrDigit, anyOf("/._-~%?=&#+|^")}))});
        const Fst knownTop = anyWord({"com", "org", "net", "de", "es", "fr", "eu", "info", "at", "ch", "be", "it",
                                      "uk", "io", "edu", "gov", "mx", "ar", "co", "ca"});
        const Fst namedHost = concat({label, star(concat({accept("."), label})), accept("."), knownTop});
        const Fst protocol = field("protocol", unite({accept("http://"), accept("https://")}));
        const Fst web = unite({concat({protocol, field("domain", concat({host, optional(path)}))}),
                               field("domain", concat({accept("www."), host, optional(path)})),
                               field("domain", concat({namedHost, optional(path)}))});
        const Fst mail = concat({field("username", plus(userChar)), remove("@"), field("domain", host)});
        // A handle: "@jensen.me", "@wezyr1986".
        const Fst handle = concat({remove("@"), field("username", insert("")),
                                   field("domain", concat({letterOrDigit, star(userChar)}))});
        classes.push_back(classToken("electronic", unite({mail, web, handle}), 1.0f));
    }
    // Abbreviations read in full.
    {
        Pairs abbreviations = withLowerCase(lang.abbreviations);
        abbreviations.insert(abbreviations.end(), lang.exactAbbreviations.begin(), lang.exactAbbreviations.end());
        if (!abbreviations.empty()) classes.push_back(weighted(nameToken(stringMap(abbreviations)), 1.0f));
    }
    if (lang.classes) lang.classes(w, classes);
    // Dates with month names.
    std::vector<Fst> units;  // whole units of tokens a language's dates add
    std::vector<Fst> lastUnits;  // those read only at the end of the text
    {
        Pairs monthNames, days, years;
        for (std::size_t m = 0; m < lang.months.size(); ++m) {
            std::string capital = lang.months[m];
            const auto first = static_cast<unsigned char>(capital[0]);
            if (first < 0x80) capital[0] = static_cast<char>(std::toupper(first));
            monthNames.emplace_back(lang.months[m], lang.months[m]);
            if (capital != lang.months[m]) monthNames.emplace_back(capital, lang.months[m]);
            // German month names as written without their capital ("3. märz").
            std::string lower = lang.months[m];
            if (static_cast<unsigned char>(lower[0]) < 0x80) lower[0] = static_cast<char>(std::tolower(lower[0]));
            if (lower != lang.months[m]) monthNames.emplace_back(lower, lang.months[m]);
        }
        for (const auto& pair : withLowerCase(lang.monthAbbreviations)) monthNames.push_back(pair);
        for (int d = 1; d <= 31; ++d) {
            const std::string written = std::to_string(d);
            days.emplace_back(written, written);
            if (d == 1) {
                for (const auto& first : lang.firstDay) days.emplace_back(first, "1");
            }
        }
        for (int y = 1000; y <= 2099; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        // Numeric dates name the month: 25/12/2023, 24.12.2023 (a leading zero allowed).
        Pairs numericDays = days, numericMonths;
        for (int d = 1; d <= 9; ++d) numericDays.emplace_back("0" + std::to_string(d), std::to_string(d));
        for (int m = 1; m <= 12; ++m) {
            numericMonths.emplace_back(std::to_string(m), lang.months[static_cast<std::size_t>(m - 1)]);
            if (m < 10) numericMonths.emplace_back("0" + std::to_string(m), lang.months[static_cast<std::size_t>(m - 1)]);
        }
        const Fst numericDay = field("day", stringMap(numericDays));
        const Fst numericMonth = field("month", stringMap(numericMonths));
        const Fst month = field("month", stringMap(monthNames));
        const Fst year = field("year", stringMap(years));
        const Fst dayField = field("day", stringMap(days));
        std::vector<Fst> forms;
        for (const auto& separator : lang.numericDateSeparators) {
            forms.push_back(concat({numericDay, remove(separator), numericMonth, remove(separator), year}));
        }
        // 2024-05-01, 2024/05/01, 2024-05.
        for (const char* separator : {"-", "/"}) {
            forms.push_back(concat({year, remove(separator), numericMonth, remove(separator), numericDay}));
        }
        forms.push_back(concat({year, remove("-"), numericMonth}));
        // "04-sep-2019", "Sep-04-2019", "04-Sep": the month abbreviated without its full stop.
        {
            Pairs bare = monthNames;
            for (const auto& [written, spoken] : withLowerCase(lang.monthAbbreviations)) {
                if (written.empty() || written.back() != '.') continue;
                std::string word = written.substr(0, written.size() - 1), upper = word;
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                for (const auto& form : {word, capitalised(word), upper}) {
                    const bool taken = std::any_of(bare.begin(), bare.end(), [&](const auto& p) { return p.first == form; });
                    if (!taken) bare.emplace_back(form, spoken);
                }
            }
            // The English short names too, as dates are often written in other languages' ways.
            static const char* const english[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
            for (std::size_t m = 0; m < 12; ++m) {
                std::string upper = english[m];
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                for (const auto& form : {std::string(english[m]), capitalised(english[m]), upper}) {
                    const bool taken = std::any_of(bare.begin(), bare.end(), [&](const auto& p) { return p.first == form; });
                    if (!taken) bare.emplace_back(form, lang.months[m]);
                }
            }
            forms.push_back(hyphenatedDates(field("month", stringMap(bare)), numericDay, year, accept("")));
        }
        // 24.12.95: a year in two digits after a numeric day and month.
        const Fst shortYear = field("year", repeat(digit1, 2));
        for (const auto& separator : lang.numericDateSeparators) {
            forms.push_back(concat({numericDay, remove(separator), numericMonth, remove(separator), shortYear}));
        }
        if (lang.dateForms) {
            lang.dateForms(w, DateParts{days, dayField, month, year, numericDay, numericMonth, &forms, &units, &lastUnits});
        } else {
            forms.push_back(concat({dayField, space, month}));
            forms.push_back(concat({dayField, space, month, space, year}));
            forms.push_back(concat({month, space, year}));
        }
        classes.push_back(classToken("date", unite(forms), 0.8f));
    }
    // A season or a school year, a year and the next after a slash: "2019/20", "1999/2000".
    {
        Pairs seasons;
        for (int y = 1000; y <= 2098; ++y) {
            const int next = (y + 1) % 100;
            const std::string shortNext = next < 10 ? s.zero + " " + s.words(next) : s.words(next);
            seasons.emplace_back(std::to_string(y) + "/" + padded(next, 2), s.year(y) + " " + shortNext);
            seasons.emplace_back(std::to_string(y) + "/" + std::to_string(y + 1), s.year(y) + " " + s.year(y + 1));
        }
        classes.push_back(weighted(nameToken(largeStringMap(seasons)), 0.9f));
    }
    // Fractions: "3/4", "1 3/4", "½".
    {
        // Any denominator: the reader names it or reads the two numbers.
        const Fst denominator = optimize(compose(amountNumber, difference(digits, unite({accept("0"), accept("1")}))));
        const Fst numerator = field("numerator", concat({byteRange('1', '9'), repeat(digit1, 0, 2)}));
        const Fst simple = unite({concat({numerator, remove("/"), field("denominator", denominator)}),
                                  stringMap(vulgarFractionFields())});
        const Fst afterWhole = unite({concat({space, simple}), stringMap(vulgarFractionFields())});  // "1 3/4", "2½"
        classes.push_back(classToken("fraction", concat({sign, unite({simple, concat({field("integer_part", amountNumber), afterWhole})})}), 1.0f));
    }
    for (const auto& unit : units) classes.push_back(optimize(unit));
    LanguageGrammars g;
    g.classify = lastUnits.empty() ? sentence(unite(classes), {}) : sentence(unite(classes), {}, optimize(unite(lastUnits)));
    if (lang.wholeText) g.classify = compact(unite({g.classify, lang.wholeText(w)}));

    // The verbalizer.
    {
        const Fst sp = insert(" ");
        const Fst v = copyWords();
        auto opt = [](const Fst& f) { return optional(f); };
        // Every scale only in the cardinal's reader; elsewhere up to the millions.
        const Fst cardinal = cardinalWords(s, s.words, 1);
        // Before a noun, and in the readers built on it, up to the millions.
        const Fst cardinalNoun = cardinalWords(s, s.beforeNoun, 1);
        const Fst spelled = digitNames(s);
        const Fst fullCardinal = cardinalWords(s, s.words);
        const Fst integer = compact(unite({lang.cardinalBeforeNoun ? cardinalWords(s, s.beforeNoun) : fullCardinal, weighted(spelled, 5.0f)}));
        const Fst negative = opt(readField("negative", cross("-", s.minus)) + sp);
        const Fst cardinalBody = unite({concat({negative, readField("integer", integer)}),
                                        concat({negative, readField("integer", unite({cardinal, weighted(spelled, 5.0f)})),
                                                readField("morphosyntactic_features", remove("n"))})});
        // Short fractional parts as a number where the language reads them so.
        const Fst anyDigits = plus(byteRange('0', '9'));
        Fst fraction = spelled;
        if (lang.shortFractionAsNumber) {
            const Fst shortPart = concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2)});
            Fst longer = spelled;
            if (lang.fractionInPairs) {
                // Two digits at a time: "3,1415" -> "tres coma catorce quince".
                Pairs pairs;
                for (int n = 0; n <= 99; ++n) {
                    pairs.emplace_back(padded(n, 2), n < 10 ? s.zero + " " + (n ? s.words(n) : s.zero) : s.words(n));
                }
                const Fst pair = stringMap(pairs);
                const Fst single = compose(byteRange('0', '9'), spelled);
                longer = optimize(concat({pair, star(concat({insert(" "), pair})), opt(concat({insert(" "), single}))}));
                longer = optimize(compose(repeat(byteRange('0', '9'), 4, 30), longer));
                longer = optimize(unite({longer, compose(difference(repeat(byteRange('0', '9'), 1, 3), shortPart), spelled)}));
            }
            fraction = optimize(unite({compose(shortPart, cardinal), compose(difference(anyDigits, shortPart), longer)}));
        }
        const Fst comma = insert(" " + s.comma + " ");
        const Fst decimalBody = concat({negative, readField("integer_part", cardinal), comma,
                                        readField("fractional_part", fraction)});
        const Fst notOne = optimize(difference(anyDigits, accept("1")));
        // Whole millions take a preposition before a noun: "un millón de euros".
        const Fst wholeMillions = optimize(concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2),
                                                   repeat(accept("0"), 6)}));
        const Fst notWholeMillions = optimize(difference(anyDigits, wholeMillions));
        // The number before a feminine noun.
        Spelling feminineSpelling = s;
        if (lang.feminineThousands) feminineSpelling.thousands = lang.feminineThousands;
        const Fst feminineWords = cardinalWords(feminineSpelling, lang.feminine, 1);
        // Money: the amount, the currency's name, then the cents.
        const Fst name = copyWords();
        const Fst dropped = removeOutput(copyWords());
        // " de euros", " Euro"; " d'euros" in French.
        const Fst ofCurrency = lang.ofCurrency ? lang.ofCurrency()
                                               : concat({insert(lang.quantityGlue), readField("currency_maj", name)});
        Pairs centWords;
        for (int c = 1; c <= 99; ++c) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", c);
            centWords.emplace_back(two, s.beforeNoun(c));
        }
        const Fst cents = stringMap(centWords);
        // A feminine currency takes the number's feminine ("una libra", "une livre").
        const Fst female = readField("morphosyntactic_features", remove("f"));
        const Fst major = unite({concat({readField("integer_part", compose(notWholeMillions, cardinalNoun)), sp,
                                         readField("currency_maj", name)}),
                                 concat({readField("integer_part", compose(notWholeMillions, feminineWords)), sp,
                                         readField("currency_maj", name), female}),
                                 concat({readField("integer_part", compose(wholeMillions, cardinalNoun)), ofCurrency, opt(female)})});
        // The quantity field's values that are no noun: the mark of a decimal amount, and the plain quantities.
        std::vector<std::string> plainQuantities = lang.plainQuantities;
        plainQuantities.push_back("-");
        const Fst notNoun = anyWord(plainQuantities);
        // A number before a scale word is one before a noun where the language says so ("un millón de euros").
        const Fst beforeQuantity = lang.cardinalBeforeNoun ? cardinalNoun : cardinal;
        const Fst minorName = lang.minorAfterMajor ? concat({sp, readField("currency_min", name)})
                                                   : readField("currency_min", dropped);
        const Fst moneyBody = unite({
            concat({major, opt(concat({readField("fractional_part", remove("00")), opt(readField("currency_min", dropped))}))}),
            concat({major, insert(lang.centJoiner), readField("fractional_part", cents), minorName}),
            // The same order of fields as the feminine amount's, so that the cheaper reading wins.
            weighted(concat({readField("integer_part", remove("0")), readField("currency_maj", dropped), opt(female),
                             readField("fractional_part", cents), sp, readField("currency_min", name)}), -1.0f),
            concat({readField("integer_part", beforeQuantity), sp, readField("quantity", difference(name, notNoun)), ofCurrency}),
            concat({readField("integer_part", cardinal), comma, readField("fractional_part", fraction), sp,
                    readField("quantity", difference(name, notNoun)), ofCurrency}),
            // "tres mil dólares": a thousand is a number, no noun taking "de".
            concat({readField("integer_part", beforeQuantity), sp, readField("quantity", difference(notNoun, accept("-"))), sp,
                    readField("currency_maj", name), opt(female)}),
            concat({readField("integer_part", cardinal), comma, readField("fractional_part", fraction),
                    readField("quantity", remove("-")), sp, readField("currency_maj", name)})});
        // The named denominators: up to 999 and whole thousands; the
        // others read as one number over another ("uno sobre ciento uno").
        Pairs singular, plural;
        for (int d = 2; d <= 999000; d = d < 999 ? d + 1 : d == 999 ? 1000 : d + 1000) {
            const auto one = lang.denominator(d, false);
            if (one.empty()) continue;
            singular.emplace_back(std::to_string(d), one);
            plural.emplace_back(std::to_string(d), lang.denominator(d, true));
        }
        const Fst namedDenominators = optimize(removeOutput(largeStringMap(singular)));
        singular.erase(singular.begin());  // 1/2 on its own
        const Fst fractionWords = unite({
            concat({readField("numerator", remove("1")), readField("denominator", remove("2")), insert(lang.oneHalf)}),
            concat({readField("numerator", cross("1", s.beforeNoun(1))), sp,
                    readField("denominator", largeStringMap(singular))}),
            concat({readField("numerator", compose(notOne, cardinalNoun)), sp, readField("denominator", largeStringMap(plural))}),
            concat({readField("numerator", cardinal), insert(" " + lang.fractionOver + " "),
                    readField("denominator", compose(optimize(difference(anyDigits, namedDenominators)), cardinal))})});
        // Measures: the number agrees with the unit.
        const Fst units = readField("units", difference(copyWords(), accept("percent")));
        const Fst feminine = readField("morphosyntactic_features", remove("f"));
        const Fst integerNoun = unite({readField("integer", cardinalNoun), concat({readField("integer", feminineWords), feminine})});
        // "ein ein halb Fuß"; "un metro y medio", "una hora y media"; a unit
        // per another stays whole after the fraction ("una y tres quintos de
        // millas por hora").
        Fst withFraction = concat({integerNoun, sp, fractionWords, sp, units});
        if (lang.fractionAfterUnit) {
            const Fst several = concat({copyWords(), accept(" " + lang.per + " "), copyWords()});
            const Fst oneWord = readField("units", difference(copyWords(), unite({several, accept("percent")})));
            auto half = [&](const std::string& word) {
                return unite({concat({readField("numerator", remove("1")), readField("denominator", remove("2")), insert(word)}),
                              weighted(fractionWords, 0.1f)});
            };
            withFraction = unite({concat({readField("integer", cardinalNoun), sp, oneWord, insert(lang.fractionAnd),
                                          half(lang.halfAfterUnit)}),
                                  concat({readField("integer", feminineWords), sp, oneWord, feminine, insert(lang.fractionAnd),
                                          half(lang.halfAfterFeminineUnit)}),
                                  concat({integerNoun, insert(lang.fractionAnd), fractionWords, insert(lang.quantityGlue),
                                          readField("units", several)})});
        }
        const Fst measureBody = concat({negative, unite({
            concat({readField("integer", cardinalNoun), sp, units}),
            concat({readField("integer", feminineWords), sp, units, feminine}),
            concat({readField("integer_part", cardinal), comma, readField("fractional_part", fraction), sp, units, opt(feminine)}),
            concat({readField("integer_part", cardinal), opt(concat({comma, readField("fractional_part", fraction)})), sp,
                    readField("quantity", copyWords()), sp, units, opt(feminine)}),
            concat({readField("integer_part", cardinal), opt(concat({comma, readField("fractional_part", fraction)})), sp, units}),
            withFraction,
            // "dos tercios de litro": the unit's words as the grammar wrote them.
            concat({fractionWords, sp, units, opt(feminine)})})});
        // Telephone numbers group by group, digit by digit (French: in pairs).
        Fst group = spelled;
        if (lang.telephonePairs) {
            Pairs pairs;
            for (int n = 0; n <= 99; ++n) {
                char two[12];
                std::snprintf(two, sizeof two, "%02d", n);
                pairs.emplace_back(two, n < 10 ? s.zero + " " + (n ? s.words(n) : s.zero) : s.words(n));
            }
            group = optimize(unite({stringMap(pairs), compose(difference(anyDigits, repeat(byteRange('0', '9'), 2)), spelled)}));
        }
        // A country code of one or two digits as a number ("plus neunundvierzig"),
        // of three digit by digit.
        const Fst countryCode = unite({compose(repeat(byteRange('0', '9'), 1, 2), cardinal), compose(repeat(byteRange('0', '9'), 3), spelled)});
        const Fst telephoneBody = concat({opt(concat({readField("country_code", concat({insert(lang.plusSign + " "), countryCode})),
                                                      insert(", ")})),
                                          readField("number_part", concat({group, star(concat({cross(" ", ", "), group}))})),
                                          opt(concat({insert(", " + lang.extension + " "), readField("extension", spelled)}))});
        // E-mail and web addresses: the marks by name, digits one by one.
        Fst electronicBody;
        {
            auto said = [](const std::string& word) { return " " + word + " "; };
            Pairs marks = {{".", said(lang.dot)}, {"-", said(lang.dash)}, {"_", said(lang.underscore)},
                           {"/", said(lang.slash)}, {":", said(lang.colon)}, {"+", said(lang.plusSign)}};
            for (const auto& [mark, name] : lang.addressMarks) marks.emplace_back(mark, said(name));
            for (int d = 0; d <= 9; ++d) marks.emplace_back(std::to_string(d), said(d ? s.words(d) : s.zero));
            std::string named = "\"";
            for (const auto& [mark, name] : marks) named += mark;
            const Fst letter = utf8CharExcept(named);
            Fst text = star(unite({letter, stringMap(marks)}));
            if (lang.spellAddressWords) {
                // Runs of letters spelled, but for the words everyone says.
                const Fst spelledRun = concat({letter, star(concat({insert(" "), letter}))});
                const Fst run = unite({spelledRun, weighted(anyWord(lang.addressWords), -0.5f)});
                const Fst markOrDigit = plus(stringMap(marks));
                text = concat({opt(run), star(concat({markOrDigit, opt(run)}))});
            }
            const Fst domain = concat({opt(weighted(cross("www.", said("w w w") + lang.dot + " "), -1.0f)), text});
            const std::string protocolTail = said(lang.colon) + lang.slash + " " + lang.slash;
            const Fst protocol = stringMap({{"http://", "h t t p" + protocolTail}, {"https://", "h t t p s" + protocolTail}});
            electronicBody = concat({opt(concat({readField("protocol", protocol), sp})),
                                     opt(concat({readField("username", text), insert(said(lang.at))})),
                                     readField("domain", domain)});
        }
        std::vector<Fst> timeReaders;
        Pairs secondWords;
        for (int sec = 0; sec <= 59; ++sec) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", sec);
            secondWords.emplace_back(two, lang.seconds(sec));
        }
        const Fst secondsReader = readField("seconds", stringMap(secondWords));
        for (int h = 0; h <= 24; ++h) {
            Pairs minuteWords, longMinuteWords;
            for (int m = 0; m <= 59; ++m) {
                char two[12];
                std::snprintf(two, sizeof two, "%02d", m);
                minuteWords.emplace_back(two, lang.time(h, m));
                longMinuteWords.emplace_back(two, lang.timeLong(h, m));
            }
            std::vector<Fst> afterHour = {readField("minutes", stringMap(minuteWords)), insert(lang.time(h, 0)),
                                          concat({readField("minutes", stringMap(longMinuteWords)), secondsReader})};
            // No seconds are said when there are none (17:45:00), but where
            // the language says every part written.
            if (!lang.zeroSecondsSaid) {
                afterHour.push_back(weighted(concat({readField("minutes", stringMap(minuteWords)),
                                                     readField("seconds", remove("00"))}), -0.5f));
            }
            timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))), unite(afterHour)}));
        }
        if (lang.meridiem) {
            for (int h = 1; h <= 12; ++h) {
                for (const char* suffix : {"am", "pm"}) {
                    Pairs minuteWords;
                    for (int m = 0; m <= 59; ++m) {
                        char two[12];
                        std::snprintf(two, sizeof two, "%02d", m);
                        minuteWords.emplace_back(two, lang.meridiem(h, m, suffix[0] == 'p'));
                    }
                    timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))),
                                                  unite({readField("minutes", stringMap(minuteWords)),
                                                         insert(lang.meridiem(h, 0, suffix[0] == 'p'))}),
                                                  readField("suffix", remove(suffix))}));
                }
            }
        }
        const Fst times = optimize(concat({unite(timeReaders), opt(concat({sp, readField("zone", copyWords())}))}));
        Pairs dayWords, yearWords;
        for (int d = 1; d <= 31; ++d) dayWords.emplace_back(std::to_string(d), lang.day(d));
        for (int y = 1000; y <= 2099; ++y) yearWords.emplace_back(std::to_string(y), s.year(y));
        for (int y = 0; y <= 99; ++y) yearWords.emplace_back(padded(y, 2), y < 10 ? s.zero + " " + s.words(y) : s.words(y));
        const Fst day = readField("day", stringMap(dayWords));
        const Fst month = readField("month", v);
        const Fst year = readField("year", stringMap(yearWords));
        const Spoken spoken{cardinal, fullCardinal, cardinalNoun, feminineWords, spelled, fraction, wholeMillions, notWholeMillions,
                            month, year};
        const std::string& monthGlue = lang.monthGlue;
        Fst dateBody = concat({day, insert(monthGlue), month, opt(concat({insert(monthGlue), year}))});
        const Fst percentBody = concat({negative, readField("integer_part", cardinal),
                                        opt(concat({comma, readField("fractional_part", fraction)})),
                                        readField("units", remove("percent")), insert(lang.percent)});
        std::vector<Fst> extraReaders = {readClass("ordinal", lang.ordinalReader(spoken)),
                                         readClass("measure", percentBody), readClass("measure", measureBody),
                                         readClass("telephone", telephoneBody), readClass("electronic", electronicBody)};
        // A month and its year ("mayo de 2024", "janvier 2024").
        dateBody = dateBody | concat({month, insert(monthGlue), year});
        if (lang.readers) lang.readers(spoken, extraReaders, dateBody);
        // Fractions: "un medio", "tres cuartos", "uno y tres cuartos"; "ein
        // Drittel", "drei Viertel"; "un demi", "trois quarts".
        {
            const Fst fractionBody = concat({opt(concat({readField("integer_part", cardinal), insert(lang.fractionAnd)})),
                                             fractionWords});
            extraReaders.push_back(readClass("fraction", concat({negative, fractionBody})));
        }
        std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                    readClass("money", moneyBody),
                                    readClass("time", times), readClass("date", dateBody)};
        readers.insert(readers.end(), extraReaders.begin(), extraReaders.end());
        for (std::size_t i = 1; i < readers.size(); ++i) readers[i] = optimize(readers[i]);
        readers[0] = compact(readers[0]);  // the cardinal, with every scale
        // Nothing leaves unread: what a name token holds of digits and named
        // marks is spoken, the digits of a code one by one ("B2A23C" -> "B
        // zwei A zwei drei C").
        LeftoverNames names;
        names.number = spelled;
        if (lang.commaBetweenDigitsSaid) names.betweenDigits = {{",", s.comma}};
        // A full stop between digits no class read is no decimal mark nor
        // thousands: it is said as in a version ("v1.2.3", "2.0").
        names.betweenDigits.emplace_back(".", lang.dot);
        names.symbols = lang.symbolNames;
        names.symbols.emplace_back("/", lang.slash);
        // Raised and lowered digits and vulgar fractions no class read: "m²" -> "m zwei", "H₂O" -> "H zwei O".
        for (int d = 0; d <= 9; ++d) {
            names.symbols.emplace_back(superscript(d), d ? s.words(d) : s.zero);
            names.symbols.emplace_back(subscript(d), d ? s.words(d) : s.zero);
        }
        for (const auto& f : vulgarFractions()) {
            names.symbols.emplace_back(f.written, f.denominator == 2 ? lang.oneHalf
                                                                     : s.beforeNoun(f.numerator) + " " +
                                                                           lang.denominator(f.denominator, f.numerator > 1));
        }
        names.keptBetweenLetters = {"/"};
        const Fst nameValue = leftoverSpeaker(names);
        g.verbalize = verbalizer(unite(readers), false, &nameValue);
    }
    return g;
}

}  // namespace grammars::european
