/*
 * Covers the data objects of the authentic time service: reading a Time from JSON, and building
 * the filter, body and query texts of a request with a TimeDescriptor. Parsing is lenient about
 * single fields, where a bad value becomes a warning and an empty optional, and strict about the
 * document, where text that is not an object throws. Setters are strict as well and throw on enum
 * values they have no text for. The parser's warnings reach log_ through the logger factory that
 * SetUp installs, so tests can check both what was read and what was reported.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "rasko_client/RaskoLogger.h"
#include "zulobjects_ZUL/AuthentictimeService/Time.h"
#include "zulutil/JsonFactory.h"

namespace {

namespace at = zulobjects_ZUL::AuthentictimeService;
using hvl_logging::EHVLLogLevel;

class TimeObjects_test : public ::testing::Test {
protected:
    void SetUp() override {
        hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose);
        // The factory is process-wide. Without it the warnings of the parser would not arrive in
        // log_ under the logger name and format checked below, and TearDown has to take it out
        // again so that it does not leak into later tests.
        zulutil::LoggerFactory::setDefaultLoggerFactory(std::make_shared<rasko_client::RaskoLoggerFactory>());
    }
    void TearDown() override { zulutil::LoggerFactory::setDefaultLoggerFactory(nullptr); }

    static at::Time Parse(const std::string& text) { return at::Time(zulutil::JsonFactory::parseObject(text)); }

    oska_test::LogCapture log_;
};

TEST_F(TimeObjects_test, ReadsCurrentAuthenticTimeAndLeavesAbsentFieldsEmpty) {
    const auto sut = Parse(R"({"type":"CurrentAuthenticTime","unixDate":1700000000,"id":"t1"})");

    EXPECT_EQ(sut.getType().getValue(), at::CurrentAuthenticTime);
    EXPECT_EQ(sut.getUnixDate().getValue(), 1700000000);
    EXPECT_EQ(sut.getId(), "t1");
    // A field missing from the JSON must stay distinguishable from a field that is 0, which is why
    // these are checked for validity and not for a value.
    for (const auto& empty : {sut.getDay(), sut.getHour(), sut.getMinute(), sut.getMonth(), sut.getQuality(),
                              sut.getSecond(), sut.getYear()}) {
        EXPECT_FALSE(empty.isValid());
    }
    EXPECT_FALSE(sut.getAvailable().isValid());
    EXPECT_FALSE(sut.getDayAsString().isValid());
    EXPECT_EQ(sut.getUnixDateAsString().getValue(), "1700000000");
    // Absence is normal and must not be logged; warnings are for values that are present but
    // unusable.
    EXPECT_TRUE(log_.Records().empty());
}

TEST_F(TimeObjects_test, BadValuesAreLoggedAndSkippedWhileTheRestIsRead) {
    struct Case {
        std::string json;
        std::string warning;
    };
    // Every case puts one bad field next to a good unixDate of 5. The type is either the bad field
    // or absent, and so is the day, which lets the loop expect both to be invalid throughout.
    const Case cases[] = {
        {R"({"type":"Current","unixDate":5})", "unknown enum value in type"},
        {R"({"type":7,"unixDate":5})", "unknown enum value in type"},
        {R"({"available":"Maybe","unixDate":5})", "unknown enum value in available"},
        {R"({"day":"monday","unixDate":5})", "could not get day as int64_t, exception="},
        {R"({"year":2024.5,"unixDate":5})", "could not get year as int64_t, exception="},
        {R"({"quality":{"a":1},"unixDate":5})", "could not get quality as int64_t, exception="},
    };
    for (const auto& c : cases) {
        log_.Clear();
        const auto sut = Parse(c.json);
        EXPECT_EQ(sut.getUnixDate().getValue(), 5) << c.json;
        EXPECT_FALSE(sut.getType().isValid()) << c.json;
        EXPECT_FALSE(sut.getDay().isValid()) << c.json;
        // Exactly one record: the bad field is reported once and the fields that are merely absent
        // add nothing. ASSERT is needed because front() on an empty list would be undefined.
        ASSERT_EQ(log_.Records().size(), 1U) << c.json;
        const auto record = log_.Records().front();
        EXPECT_EQ(record.level, EHVLLogLevel::kWarning);
        // "<logger>: <file>:<line> <message>"
        EXPECT_EQ(record.text.rfind("Authentictime: Time.cpp:", 0), 0U) << record.text;
        EXPECT_NE(record.text.find(c.warning), std::string::npos) << record.text;
    }
}

TEST_F(TimeObjects_test, KnownTextsMapToTheirValues) {
    const auto sut =
        Parse(R"({"available":"PhysicalValue","type":"AuthenticationTime","name":"n","uri":"/x/times/a"})");
    EXPECT_EQ(sut.getAvailable().getValue(), at::PhysicalValue);
    // Pins the number behind the enumerator, which to_string also prints in parentheses.
    EXPECT_EQ(static_cast<int>(sut.getAvailable().getValue()), 1);
    EXPECT_EQ(sut.getType().getValue(), at::AuthenticationTime);
    EXPECT_EQ(sut.getName(), "n");
    EXPECT_EQ(sut.getUri(), "/x/times/a");
}

TEST_F(TimeObjects_test, ToStringForms) {
    EXPECT_EQ(at::to_string(at::AuthenticationTime), "AuthenticationTime(1)");
    EXPECT_EQ(at::to_string(at::Init), "Init(0)");
    // A number without an enumerator is still printable here, unlike in the descriptor's setters,
    // which throw for it.
    EXPECT_EQ(at::to_string(static_cast<at::TIME_TYPE>(7)), "unknown value(7)");
    EXPECT_EQ(at::to_string(zulutil::Optional<at::TIME_TYPE>()), "optional invalid");
    EXPECT_EQ(at::to_string(zulutil::Optional<at::TIME_AVAILABLE>(at::PhysicalValue)), "PhysicalValue(1)");
}

TEST_F(TimeObjects_test, CopyWithIdFromUriTakesTheLastPathPart) {
    const auto sut = Parse(R"({"type":"CurrentAuthenticTime","id":"old"})");
    // Both slash and backslash separate parts. A URI without a separator is taken whole as the id,
    // and one that ends in a separator gives an empty id, not the part before it.
    const std::pair<std::string, std::string> cases[] = {
        {"/x/times/t9", "t9"}, {"a\\b\\t8", "t8"}, {"plain", "plain"}, {"/x/times/", ""}};
    for (const auto& [uri, id] : cases) {
        const auto copy = sut.copyWithIdFromUri(uri);
        EXPECT_EQ(copy->getId(), id) << uri;
        EXPECT_EQ(copy->getUri(), uri);
        EXPECT_EQ(copy->getDescriptor().getType().getValue(), at::CurrentAuthenticTime);
    }
    // The copy gets the new id and URI; the object it was made from keeps its own.
    EXPECT_EQ(sut.getId(), "old");
}

TEST_F(TimeObjects_test, DescriptorDefaultsSettersAndJson) {
    at::TimeDescriptor sut;
    EXPECT_EQ(sut.getServiceName(), "AuthenticTime");
    EXPECT_EQ(sut.getResourceName(), "times");
    EXPECT_EQ(sut.getId(), "");
    // Unset fields are left out altogether, so a fresh descriptor gives an empty object and not a
    // list of nulls.
    EXPECT_EQ(sut.getAsJson()->toString(), "{}");

    sut.setId("t1");
    sut.setYear(2024);
    sut.setType(at::CurrentAuthenticTime);
    sut.setAvailable(at::PhysicalValue);
    EXPECT_EQ(sut.getAsJson()->toString(),
              R"({"id":"t1","available":"PhysicalValue","type":"CurrentAuthenticTime","year":2024})");
    // The query form has its own field order, the reverse of the JSON above for these three, and
    // leaves out the id. Neither follows the order in which the setters were called.
    EXPECT_EQ(sut.getFilter().toQueryString(), "year=2024&type=CurrentAuthenticTime&available=PhysicalValue");
    // The body wraps the same conditions in a "filter" object.
    const auto body = sut.getAsZULBody();
    EXPECT_TRUE(body->isObject("filter"));
    EXPECT_EQ(body->getObject("filter")->getString("type"), "CurrentAuthenticTime");

    at::TimeDescriptor copy = sut;
    copy.setYear(1999);
    EXPECT_EQ(sut.getYear().getValue(), 2024);

    try {
        // The value 9 has no entry in the map of texts. The lookup throws before anything is
        // stored, so the type set earlier is still there after the catch.
        sut.setType(static_cast<at::TIME_TYPE>(9));
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // The text is the one libstdc++ gives for a failed std::map::at.
        EXPECT_STREQ(e.what(), "map::at");
    }
    EXPECT_EQ(sut.getType().getValue(), at::CurrentAuthenticTime);
}

TEST_F(TimeObjects_test, QueryOptionsUseFieldTexts) {
    at::TimeDescriptor sut;
    // The arguments are the fields, the expand depth, the fields to expand, the sort order, the
    // limit and the offset; the expected string shows them in the same order, joined by their
    // field texts.
    sut.setQueryOptions({at::TIME_FIELDS::unixDate, at::TIME_FIELDS::type}, 1, {at::TIME_FIELDS::id},
                        {{zul::QueryOptions::DESC, at::TIME_FIELDS::unixDate}}, 5, "c1");
    EXPECT_EQ(sut.getQueryOptions().toQueryString(),
              "fields=unixDate,type&expand=1&expandFields=id&sortBy=desc(unixDate)&limit=5&offset=c1");
    // Replaces the options set above instead of adding to them: the expandFields, sortBy and
    // offset parts are gone. An expand depth of 0 is left out of the string.
    sut.setQueryOptionsLimit({at::TIME_FIELDS::year}, 0, 2);
    EXPECT_EQ(sut.getQueryOptions().toQueryString(), "fields=year&limit=2");
    EXPECT_THROW(sut.setQueryOptions({static_cast<at::TIME_FIELDS>(42)}, 0), std::out_of_range);
}

TEST_F(TimeObjects_test, EmptyOptionalThrowsOnRead) {
    try {
        (void)zulutil::Optional<std::int64_t>().getValue();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getValue called on uninitialized Optional");
    }
}

TEST_F(TimeObjects_test, ParseJsonRejectsTextThatIsNotAnObject) {
    at::Time sut;
    // An array is valid JSON but still refused, because the fields need an object to be read from.
    // The same Time then parses good text, so a failed attempt does not leave it unusable.
    EXPECT_THROW(sut.parseJson("[1,2]"), std::exception);
    EXPECT_THROW(sut.parseJson("not json"), std::exception);
    sut.parseJson(R"({"id":"x","type":"CurrentAuthenticTime"})");
    EXPECT_EQ(sut.getId(), "x");
}

}  // namespace
