/*
 * Feeds short JSON texts to read_record and compares a one-line rendering of the result with an
 * expected string. A text goes through json::parse, then read_record picks the readers from
 * sample_fields and fills a Sample, and outcome_of folds the record or the refusal into text. The
 * table pins the object form, the array form and which problem is reported when there are several.
 * The order of sample_fields therefore matters twice: it maps array positions to members and
 * decides which missing field is named.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "handlers/record_reader.hpp"
#include "json/reader.hpp"

using namespace quiven;

namespace {

// A small record of the same make as the real ones: two required fields, then an optional.
struct Sample {
    std::string text;
    std::uint64_t number = 0;
    // Stays empty both when the field is absent and when it is an explicit null; outcome_of prints
    // "-" for either.
    std::optional<std::string> note;
};

// Takes the value as mutable because its string is moved out, so v should not be read for its text
// afterwards. On a type mismatch out is left untouched.
FieldResult read_text(json::Value& v, std::string& out) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    out = std::move(v.as_string());
    return {};
}

// Position is meaning here: array element 0 goes to text, 1 to number, 2 to note. The flag marks a
// required field, which is why ["x",1] is long enough while [1] is not.
constexpr std::array<RecordField<Sample>, 3> sample_fields{{
    {"text", true, [](json::Value& v, Sample& s) { return read_text(v, s.text); }},
    {"number", true,
     [](json::Value& v, Sample& s) -> FieldResult {
         // A wrong type and a wrong value are told apart in two steps. "q" and true stop here; -1
         // is an integer, passes, and is refused by get_u64 as an invalid value.
         if (!v.is_integer()) return tl::unexpected(invalid_type(v, "u64"));
         if (!v.get_u64(s.number)) return tl::unexpected(invalid_value(v, "u64"));
         return {};
     }},
    {"note", false,
     [](json::Value& v, Sample& s) -> FieldResult {
         // Null is accepted and leaves note unset, yet the key still counts as seen: a second
         // "note" after it is a duplicate.
         if (v.is_null()) return {};
         std::string note;
         auto read = read_text(v, note);
         // Assigned only on success, so a refused value does not leave an engaged but empty note
         // behind.
         if (read) s.note = std::move(note);
         return read;
     }},
}};

// The three texts end different refusals: the first for input that is neither array nor object,
// the second for an array of 0 or 1 elements, the third for one of 4.
constexpr RecordShape<Sample> sample_shape{"struct Sample", "struct Sample with 3 elements", "fewer elements in array",
                                           sample_fields};

// "text|number|note" for a record read, "! description" for a refusal.
std::string outcome_of(const char* json_text) {
    auto parsed = json::parse(json_text);
    // The prefix differs from "! " so that a malformed text in the table cannot pass for a refusal
    // by read_record.
    if (!parsed) return "unparsable: " + parsed.error().description;
    auto read = read_record(*parsed, sample_shape);
    if (!read) return "! " + read.error();
    return read->text + "|" + std::to_string(read->number) + "|" + read->note.value_or("-");
}

struct ReaderCase {
    const char* json;
    const char* outcome;
};

class RecordReader : public ::testing::TestWithParam<ReaderCase> {};

}  // namespace

TEST_P(RecordReader, ReadsBothFormsAndNamesTheFirstProblem) {
    // The left side is a std::string, so the texts are compared by content. The JSON is printed on
    // failure because the cases carry no names.
    EXPECT_EQ(outcome_of(GetParam().json), GetParam().outcome) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordReader,
                         ::testing::Values(
                             // Object form: keys in any order, unknown keys skipped, optional fields may be absent.
                             ReaderCase{R"({"text":"x","number":1})", "x|1|-"},
                             ReaderCase{R"({"note":"n","extra":[1],"number":2,"text":"x"})", "x|2|n"},
                             ReaderCase{R"({"Text":"x","text":"y","number":3})", "y|3|-"},
                             // Missing fields are named after the last member, first in field order.
                             ReaderCase{R"({})", "! missing field `text`"},
                             ReaderCase{R"({"number":1,"note":"n"})", "! missing field `text`"},
                             ReaderCase{R"({"text":"x"})", "! missing field `number`"},
                             // Members are checked in document order: a duplicate or a bad value met first wins.
                             ReaderCase{R"({"text":"x","text":"y","number":1})", "! duplicate field `text`"},
                             ReaderCase{R"({"note":null,"note":"n"})", "! duplicate field `note`"},
                             ReaderCase{R"({"text":5,"text":"y"})", "! invalid type: integer `5`, expected a string"},
                             ReaderCase{R"({"text":"x","number":1,"number":"q"})", "! duplicate field `number`"},
                             ReaderCase{R"({"number":"q"})", "! invalid type: string \"q\", expected u64"},
                             ReaderCase{R"({"number":-1,"text":"x"})", "! invalid value: integer `-1`, expected u64"},
                             // Array form: the length first, then the elements in field order.
                             ReaderCase{R"(["x",1])", "x|1|-"}, ReaderCase{R"(["x",1,"n"])", "x|1|n"},
                             ReaderCase{R"([])", "! invalid length 0, expected struct Sample with 3 elements"},
                             ReaderCase{R"([1])", "! invalid length 1, expected struct Sample with 3 elements"},
                             ReaderCase{R"(["x",1,"n",4])", "! invalid length 4, expected fewer elements in array"},
                             ReaderCase{R"([1,"x"])", "! invalid type: integer `1`, expected a string"},
                             ReaderCase{R"(["x",true])", "! invalid type: boolean `true`, expected u64"},
                             ReaderCase{R"(["x",1,2])", "! invalid type: integer `2`, expected a string"},
                             // Neither form.
                             ReaderCase{"null", "! invalid type: null, expected struct Sample"},
                             ReaderCase{R"("s")", "! invalid type: string \"s\", expected struct Sample"},
                             ReaderCase{"2.5", "! invalid type: floating point `2.5`, expected struct Sample"}));
