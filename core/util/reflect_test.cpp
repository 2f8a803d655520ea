/*
 * Tests Decode and Apply against one record, Sample, that holds every kind of field: a base
 * record, each scalar kind, a member record, a list of records and an embedded record. Each
 * table-driven case starts from start(), where no field has its zero value, runs the call, and
 * compares the whole record with start() altered by the case's change function, so a case states
 * only what must differ. Decode cases also compare the returned error text. Separate tests check
 * that a syntax error stores nothing, that white space around the value is accepted, and how
 * GetTagName splits a tag.
 */
#include "core/util/reflect.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <limits>

namespace core::util {
namespace {

// The element type of Sample::Items and the type of Sample::Child; the defaulted == lets tests
// compare whole records.
struct Item {
    std::string Name;
    std::int32_t Count = 0;
    bool operator==(const Item&) const = default;
};

// Described through Embedded<> in Sample, so its keys "note" and "flag" stand flat in Sample's
// object.
struct Extra {
    std::string Note;
    bool Flag = false;
    bool operator==(const Extra&) const = default;
};

// The base of Sample, described through BaseRecord, so "source" is a top-level key of Sample.
struct Origin {
    std::string Source;
    bool operator==(const Origin&) const = default;
};

// Has a member of each scalar kind plus Record, List and Embedded, so one table covers every Kind;
// the defaulted == also compares the Origin base.
struct Sample : Origin {
    std::string Text;
    bool On = false;
    std::int32_t I32 = 0;
    std::int64_t I64 = 0;
    std::uint16_t Port = 0;
    float F = 0;
    double D = 0;
    std::string Label;
    Item Child;
    std::vector<Item> Items;
    Extra More;
    bool operator==(const Sample&) const = default;
};

// Found by argument-dependent lookup from RecordTag<Item>; the function-local static builds the
// table once, on the first call.
const FieldTable& FieldsOf(RecordTag<Item>) {
    static const FieldTable table{"Item", {Key<&Item::Name>("name"), Key<&Item::Count>("count")}};
    return table;
}

const FieldTable& FieldsOf(RecordTag<Extra>) {
    // The ",omitempty" suffix is not part of the key: decoding matches "note", and Apply, which
    // needs the exact key, still ignores "note" because Embedded fields are left alone.
    static const FieldTable table{"Extra",
                                  {Key<&Extra::Note>("note,omitempty"), Key<&Extra::Flag>("flag")}};
    return table;
}

const FieldTable& FieldsOf(RecordTag<Origin>) {
    static const FieldTable table{"Origin", {Key<&Origin::Source>("source")}};
    return table;
}

// BaseRecord and Embedded entries carry no key; their tables' keys are matched as if declared
// here.
const FieldTable& FieldsOf(RecordTag<Sample>) {
    static const FieldTable table{"Sample",
                                  {
                                      BaseRecord<Sample, Origin>(),
                                      Key<&Sample::Text>("text"),
                                      Key<&Sample::On>("on"),
                                      Key<&Sample::I32>("i32"),
                                      Key<&Sample::I64>("i64"),
                                      Key<&Sample::Port>("port"),
                                      Key<&Sample::F>("f"),
                                      Key<&Sample::D>("d"),
                                      Key<&Sample::Label>("label,omitempty"),
                                      Key<&Sample::Child>("child"),
                                      Key<&Sample::Items>("items"),
                                      Embedded<&Sample::More>(),
                                  }};
    return table;
}

// Every field holds a value other than its zero value, so that "unchanged"
// can be told from "reset".
Sample start() {
    // Items gets one element so a test can tell a replaced list from a merged one.
    Sample s;
    s.Source = "src";
    s.Text = "txt";
    s.On = true;
    s.I32 = 7;
    s.I64 = 8;
    s.Port = 9;
    s.F = 0.5f;
    s.D = 0.25;
    s.Label = "lbl";
    s.Child = {"child", 1};
    s.Items = {{"old", 2}};
    s.More = {"note", true};
    return s;
}

// One Decode case: the input text, how the record should differ from start(), and the expected
// error.
struct DecodeCase {
    const char* name;
    const char* json;
    std::function<void(Sample&)> change;  // what decoding changes in start()
    // Compared with err.Text(), so an empty text means Decode must succeed.
    const char* error;                    // expected error text, "" for none
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }


// The change for cases where the record must come out exactly as start() made it.
void nothing(Sample&) {}

const DecodeCase decodeCases[] = {
    {"EveryKind",
     R"({"source":"s","text":"t","on":false,"i32":-2147483648,"i64":-9223372036854775808,
         "port":65535,"f":1.5,"d":-2e-3,"label":"l","child":{"name":"c","count":3},
         "items":[{"name":"a"},{"count":4}],"note":"n","flag":false})",
     [](Sample& s) {
         s.Source = "s";
         s.Text = "t";
         s.On = false;
         s.I32 = std::numeric_limits<std::int32_t>::min();
         s.I64 = std::numeric_limits<std::int64_t>::min();
         s.Port = 65535;
         s.F = 1.5f;
         s.D = -2e-3;
         s.Label = "l";
         s.Child = {"c", 3};
         // Each array element is appended as a zero Item and then decoded, so a key missing from
         // an element stays zero: {"count":4} gives {"", 4}; the old element {"old", 2} is gone.
         s.Items = {{"a", 0}, {"", 4}};
         s.More = {"n", false};
     },
     ""},
    {"KeysInOtherLetterCase", R"({"TEXT":"t","Port":5,"Child":{"NAME":"c"},"FLAG":false})",
     [](Sample& s) {
         // "TEXT", "Port" and "NAME" match only without regard to letter case; "FLAG" shows the
         // same holds for an embedded record's keys.
         s.Text = "t";
         s.Port = 5;
         s.Child.Name = "c";
         s.More.Flag = false;
     },
     ""},
    {"UnknownKeysIgnored", R"({"zzz":{"a":[1,{"b":2}],"text":"inner"},"tex":"x","":1})", nothing,
     ""},
    {"EscapedString", R"({"text":"a\u00e9\n\"\\"})", [](Sample& s) { s.Text = "a\xc3\xa9\n\"\\"; },
     ""},
    {"KeyTwiceLastStays", R"({"text":"a","TEXT":"b","child":{"name":"x"},"child":{"count":4}})",
     [](Sample& s) {
         // Both "text" and "TEXT" are decoded in order, so the later "b" stays.
         s.Text = "b";
         // The second "child" object is decoded into the same Item without resetting it, so "x"
         // from the first survives and count 4 is added.
         s.Child = {"x", 4};
     },
     ""},
    {"NullLeavesValuesAndEmptiesList",
     R"({"text":null,"i32":null,"on":null,"child":null,"items":null,"note":null})",
     [](Sample& s) { s.Items.clear(); }, ""},
    {"TopLevelNull", "null", nothing, ""},
    {"ListReplacedNotMerged", R"({"items":[{"name":"n"}]})",
     [](Sample& s) {
         // The one old element is dropped, not kept beside the new one.
         s.Items = {{"n", 0}};
     },
     ""},
    {"EmptyList", R"({"items":[]})", [](Sample& s) { s.Items.clear(); }, ""},
    {"IntegerFromFloatForFloatField", R"({"f":1,"d":-3})",
     [](Sample& s) {
         // Integer literals are accepted for float and double fields.
         s.F = 1;
         s.D = -3;
     },
     ""},
    {"MinusZeroIsAnInteger", R"({"i32":-0})", [](Sample& s) { s.I32 = 0; }, ""},

    // Wrong kinds and ranges: the field stays, decoding goes on, the first error counts.
    {"TopLevelArray", "[1]", nothing, "cannot unmarshal array into value of type Sample"},
    {"TopLevelString", R"("x")", nothing, "cannot unmarshal string into value of type Sample"},
    {"FractionForInteger", R"({"i32":10.0})", nothing,
     "cannot unmarshal number 10.0 into field i32 of type int32"},
    {"ExponentForInteger", R"({"i32":1e2})", nothing,
     "cannot unmarshal number 1e2 into field i32 of type int32"},
    {"Int32TooLarge", R"({"i32":2147483648})", nothing,
     "cannot unmarshal number 2147483648 into field i32 of type int32"},
    {"Int32TooSmall", R"({"i32":-2147483649})", nothing,
     "cannot unmarshal number -2147483649 into field i32 of type int32"},
    {"Int64TooLarge", R"({"i64":9223372036854775808})", nothing,
     "cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
    {"Uint16TooLarge", R"({"port":70000})", nothing,
     "cannot unmarshal number 70000 into field port of type uint16"},
    {"Uint16Negative", R"({"port":-1})", nothing,
     "cannot unmarshal number -1 into field port of type uint16"},
    {"Uint16Fraction", R"({"port":1221.5})", nothing,
     "cannot unmarshal number 1221.5 into field port of type uint16"},
    {"HugeInteger", R"({"port":123456789012345678901234567890})", nothing,
     "cannot unmarshal number 123456789012345678901234567890 into field port of type uint16"},
    {"FloatOutOfRange", R"({"f":3.5e38})", nothing,
     "cannot unmarshal number 3.5e38 into field f of type float32"},
    {"DoubleOutOfRange", R"({"d":1e400})", nothing,
     "cannot unmarshal number 1e400 into field d of type float64"},
    {"StringForBool", R"({"on":"false"})", nothing,
     "cannot unmarshal string into field on of type bool"},
    {"NumberForString", R"({"text":1})", nothing,
     "cannot unmarshal number 1 into field text of type string"},
    {"BoolForInteger", R"({"i32":true})", nothing,
     "cannot unmarshal bool into field i32 of type int32"},
    {"ObjectForStringIsSkipped", R"({"text":{"text":"inner"},"label":"after"})",
     [](Sample& s) { s.Label = "after"; },
     "cannot unmarshal object into field text of type string"},
    {"ArrayForRecord", R"({"child":[{"name":"x"}]})", nothing,
     "cannot unmarshal array into field child of type Item"},
    {"ObjectForList", R"({"items":{"name":"x"}})", nothing,
     "cannot unmarshal object into field items of type list of Item"},
    {"FirstErrorWinsAndLaterValuesStay", R"({"i32":"a","port":-1,"text":"later","i32":5})",
     [](Sample& s) {
         // The first error ("a" for i32) is the one returned; the -1 for port also fails but is
         // not reported, and the later "i32":5 still stores.
         s.Text = "later";
         s.I32 = 5;
     },
     "cannot unmarshal string into field i32 of type int32"},
    {"ListElementOfWrongKindStaysZero", R"({"items":[{"name":"a"},7,null]})",
     [](Sample& s) {
         // The element 7 and the null element are still appended and stay zero, so the list has
         // three elements; only the error for index 1 is returned.
         s.Items = {{"a", 0}, {}, {}};
     },
     "cannot unmarshal number 7 into field items[1] of type Item"},
    {"PathOfNestedError", R"({"items":[{},{"count":"x"}]})",
     [](Sample& s) {
         // The error names the path into the list; element 1 stays zero because its count failed.
         s.Items = {{}, {}};
     },
     "cannot unmarshal string into field items[1].count of type int32"},
    {"EmbeddedAndBaseKeysChecked", R"({"flag":1,"source":false})", nothing,
     "cannot unmarshal number 1 into field flag of type bool"},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Each case gets a fresh start() record, so cases cannot affect one another.
TEST_P(DecodeTest, StoresOrReports) {
    const DecodeCase& c = GetParam();
    Sample got = start();
    // Sample converts implicitly to RecordRef through its FieldsOf overload.
    Error err = Decode(c.json, got);
    EXPECT_EQ(err.Text(), c.error);
    Sample want = start();
    c.change(want);
    // Comparing the whole record also catches writes to fields the case did not name.
    EXPECT_TRUE(got == want);
}

// Test names come from the case names, which hold only letters.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(decodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A syntax error anywhere leaves the whole record as it was.
TEST(DecodeSyntax, NothingStoredOnSyntaxError) {
    // Each text is malformed, down to the empty input, and must be rejected before any field is
    // stored.
    const char* texts[] = {
        R"({"text":"a",})",         // trailing comma
        R"({"text":"a"} x)",        // data after the value
        "\xEF\xBB\xBF{}",           // byte-order mark
        R"({"text":"a" /* c */})",  // comment
        R"({"text":"a")",           // incomplete
        R"({'text':'a'})",          // not JSON quotes
        "",
    };
    for (const char* text : texts) {
        Sample got = start();
        Error err = Decode(text, got);
        // rfind at position 0 returning 0 checks that the error text starts with the prefix.
        EXPECT_EQ(err.Text().rfind("invalid JSON at offset ", 0), 0u) << text << ": " << err.Text();
        // The record equals start() even though "text":"a" appears before the error.
        EXPECT_TRUE(got == start()) << text;
    }
}

TEST(DecodeSyntax, WhiteSpaceAroundTheValue) {
    // A default Sample is enough here; only Text is checked.
    Sample got;
    // An Error that tests false means success.
    EXPECT_FALSE(Decode(" \r\n\t{\"text\":\"a\"} \n", got));
    EXPECT_EQ(got.Text, "a");
}

TEST(GetTagName, KeyBeforeFirstComma) {
    EXPECT_EQ(GetTagName("name"), "name");
    EXPECT_EQ(GetTagName("name,omitempty"), "name");
    EXPECT_EQ(GetTagName("name,a,b"), "name");
    // A tag that starts with a comma yields an empty key.
    EXPECT_EQ(GetTagName(",omitempty"), "");
    EXPECT_EQ(GetTagName(""), "");
}

// One Apply case: the JSON object laid over start() and the expected change.
struct ApplyCase {
    const char* name;
    const char* json;
    std::function<void(Sample&)> change;  // what the overlay changes in start()
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }


const ApplyCase applyCases[] = {
    {"Scalars", R"({"text":"t","on":false,"label":"l","f":1.25,"d":7})",
     [](Sample& s) {
         s.Text = "t";
         s.On = false;
         s.Label = "l";
         s.F = 1.25f;
         s.D = 7;
     }},
    {"IntegersTruncatedTowardZero", R"({"i32":3.9,"i64":-2.5})",
     [](Sample& s) {
         // Numbers are truncated toward zero: 3.9 gives 3 and -2.5 gives -2.
         s.I32 = 3;
         s.I64 = -2;
     }},
    {"NegativeInteger", R"({"i32":-3.9})", [](Sample& s) { s.I32 = -3; }},
    {"IntegerOutsideRangeHeldAtTheLimit", R"({"i32":1e10,"i64":-1e300})",
     [](Sample& s) {
         // Out-of-range numbers are held at the limit: 1e10 becomes the int32 maximum, -1e300 the
         // int64 minimum.
         s.I32 = std::numeric_limits<std::int32_t>::max();
         s.I64 = std::numeric_limits<std::int64_t>::min();
     }},
    {"FloatRoundedToSinglePrecision", R"({"f":0.1})", [](Sample& s) { s.F = 0.1f; }},
    {"KeyMustMatchExactly", R"({"TEXT":"t","On":false,"label,omitempty":"x"})", nothing},
    {"WrongKindsLeftAlone", R"({"text":1,"on":"false","i32":"5","f":null,"d":true})", nothing},
    {"UnsignedRecordsListsAndFlatKeysLeftAlone",
     R"({"port":5,"child":{"name":"c"},"items":[],"note":"n","flag":false,"source":"s"})", nothing},
};

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, OverlaysTopLevelFields) {
    const ApplyCase& c = GetParam();
    Sample got = start();
    // Every case's text is an object, so as_object is used directly.
    Apply(got, boost::json::parse(c.json).as_object());
    Sample want = start();
    c.change(want);
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyTest, ::testing::ValuesIn(applyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core::util
