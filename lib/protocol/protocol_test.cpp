/*
 * Checks byte for byte the JSON that Marshal and MarshalEnvelope write, and which texts Unmarshal
 * accepts or refuses. Reading an incoming message takes two steps: Unmarshal<Message> splits the
 * envelope and keeps its data as raw text, then a second Unmarshal turns that text into the
 * payload type. Writing goes the other way, with the payload wrapped in its channel's envelope.
 * The later tests feed over-deep and broken text to the same functions and to CompactRaw, and
 * compare the error wording as well, so a reworded message fails here. Several tests walk a table
 * of cases and print the input of the one that fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/protocol/messages.h"

namespace orvexa::protocol {
namespace {

// Both storage values lie above 4294967295, the largest 32-bit unsigned number, so a field
// narrowed to 32 bits on its way to the text would show up as different digits. The nested braces
// show that the payload goes in as a JSON object, not as a quoted string.
TEST(Marshal, SystemStatusEnvelopeHasExactBytes) {
  SystemStatus s;
  s.Uptime = 1700000000;
  s.StorageTotal = 512110190592;
  s.StorageUsage = 123456789012;
  s.DiskEncrypted = true;
  s.PrimaryIP = "192.168.1.20";
  Result<std::string> env = MarshalEnvelope(kChannelSystemStatus, s);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. ASSERT, unlike EXPECT, leaves the test here, which keeps the next
  // line from dereferencing a failed result.
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(*env,
            R"({"channel":"systemStatus","data":{"uptime":1700000000,"storageTotal":512110190592,)"
            R"("storageUsage":123456789012,"diskEncrypted":true,"primaryIp":"192.168.1.20"}})");
}

// Every key is written, in table order, also when the value is empty.
TEST(Marshal, ZeroValuesWriteEveryKeyInOrder) {
  // The results are computed while the table is being built; a failed Marshal is noticed only in
  // the loop below, where the wanted text identifies the case.
  struct Case {
    Result<std::string> got;
    std::string want;
  };
  std::vector<Case> cases = {
      {Marshal(GetDeviceMetaKey{}), "{}"},
      {Marshal(GetDeviceStatus{}), "{}"},
      {Marshal(DeviceMetaKeyMessage{}), R"({"key":""})"},
      {Marshal(DeviceStatusMessage{}), R"({"status":""})"},
      {Marshal(SystemInfo{}),
       R"({"platform":"","hostname":"","agentVersion":"","agentApiVersion":"","cpuBrand":"",)"
       R"("cpuPhysicalCores":0,"cpuLogicalCores":0,"memory":0,"uuid":"","serialNumber":"",)"
       R"("os":"","osVersion":"","arch":""})"},
      {Marshal(SystemStatus{}),
       R"({"uptime":0,"storageTotal":0,"storageUsage":0,"diskEncrypted":false,"primaryIp":""})"},
      {Marshal(GetUsers{}), R"({"users":[],"idType":""})"},
      {Marshal(GetSingleUser{}), R"({"id":"","version":0})"},
      {Marshal(UserInfos{}), R"({"notFound":[],"forbidden":[],"users":[],"idType":""})"},
      {Marshal(UserInfo{}),
       R"({"id":"","username":"","displayName":"","hashType":"","hashMeta":"",)"
       R"("srpVerifier":"","srpSalt":"","userStatus":"","uid":0,"gid":0,"totpKey":"",)"
       R"("privilege":"","version":0})"},
      {Marshal(UserChangeMessage{}),
       R"({"id":"","username":"","event":"","meta":"","version":0})"},
      {Marshal(GroupChangeMessage{}), R"({"event":"","meta":"","version":0})"},
      {Marshal(NotifyDeviceMessage{}), R"({"action":""})"},
      {Marshal(CommandMessage{}), R"({"uuid":"","script":"","action":"","timestamp":0})"},
      {Marshal(ErrorMessage{}), R"({"code":0,"message":"","timestamp":0})"},
      {Marshal(DeviceUpgrade{}),
       R"({"major":"","minor":"","hotfix":"","build_number":"","url":"","checksum":""})"},
      {Marshal(ActivityMessage{}), R"({"level":"","timestamp":0,"actor":"","event":""})"},
      {Marshal(DeviceLogMessage{}), R"({"file":"","logs":[]})"},
      {Marshal(std::vector<ActivityMessage>{}), "[]"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.want;
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(Marshal, EscapesHtmlCharactersAndControlCharacters) {
  ActivityMessage a;
  a.Level = "info";
  a.Timestamp = -5;
  a.Actor = "<b>&amp;\"quoted\"\\";
  // The space after \x01 also ends the hex escape. Without it the compiler would read the
  // following c, a and f as further hex digits.
  a.Event = "line\nnext\ttab\x01 caf\xc3\xa9";
  Result<std::string> got = Marshal(std::vector<ActivityMessage>{a});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"([{"level":"info","timestamp":-5,"actor":"\u003cb\u003e\u0026amp;\"quoted\"\\",)"
            "\"event\":\"line\\nnext\\ttab\\u0001 caf\xc3\xa9\"}]");
}

// The byte 0xff cannot occur in UTF-8. Writing does not fail on it but puts U+FFFD, the bytes ef
// bf bd, in its place and keeps the neighbours. The literals are split before the b because b is a
// hex digit and would extend the escape.
TEST(Marshal, InvalidUtf8BecomesReplacementCharacter) {
  Result<std::string> got = Marshal(DeviceStatusMessage{"a\xff" "b"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"status\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(Marshal, FullUserInfosRoundTrips) {
  UserInfos in;
  in.NotFound = {"u-1"};
  // The initializer is positional, so the order of UserInfo's fields matters here. Each value is
  // different, for example 1001 for the uid and 1002 for the gid, so two swapped fields cannot
  // cancel out in the expected text.
  in.Users.push_back(UserInfo{"id-7", "alice", "Alice Doe", "argon2", "m=1", "abcd", "ef01",
                              "Active", 1001, 1002, "TOTP", "general", 9});
  in.IDType = "ID";
  Result<std::string> text = Marshal(in);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"notFound":["u-1"],"forbidden":[],"users":[{"id":"id-7","username":"alice",)"
            R"("displayName":"Alice Doe","hashType":"argon2","hashMeta":"m=1","srpVerifier":"abcd",)"
            R"("srpSalt":"ef01","userStatus":"Active","uid":1001,"gid":1002,"totpKey":"TOTP",)"
            R"("privilege":"general","version":9}],"idType":"ID"})");
  Result<UserInfos> back = Unmarshal<UserInfos>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  // Forbidden was never filled, so equality also shows that a list written as [] reads back as an
  // empty one.
  EXPECT_EQ(*back, in);
}

TEST(Unmarshal, IsLenient) {
  // Any order, unknown keys, null and missing keys, letter case.
  Result<UserInfos> got = Unmarshal<UserInfos>(
      R"({"IDTYPE":"Username","extra":{"x":[1,2]},"users":[{"Username":"bob","uid":null,)"
      R"("VERSION":3,"displayname":"Bob"}],"notFound":null})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->IDType, "Username");
  EXPECT_TRUE(got->NotFound.empty());
  EXPECT_TRUE(got->Forbidden.empty());
  // The size has to be asserted, not just expected, because the lines below index the first
  // element.
  ASSERT_EQ(got->Users.size(), 1u);
  EXPECT_EQ(got->Users[0].Username, "bob");
  EXPECT_EQ(got->Users[0].DisplayName, "Bob");
  // The uid was null in the text, which is no error and leaves the field at its default of 0.
  EXPECT_EQ(got->Users[0].UID, 0);
  EXPECT_EQ(got->Users[0].Version, 3);

  // Top-level null gives the zero value.
  Result<ErrorMessage> null_msg = Unmarshal<ErrorMessage>("null");
  ASSERT_TRUE(null_msg);
  EXPECT_EQ(*null_msg, ErrorMessage{});
}

// A key names a field when the two are equal apart from letter case, where case folding also
// covers the non-ASCII characters that fold to an ASCII letter. Keys are applied in text order, so
// a later match overwrites an earlier one whichever spelling is the exact one.
TEST(Unmarshal, KeyMatchingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"status":"a"})", "a"},
      {R"({"STATUS":"a"})", "a"},
      {R"({"sTaTuS":"a"})", "a"},
      {R"({"status":"a","Status":"b"})", "b"},    // the last key naming the field wins
      {R"({"Status":"b","status":"a"})", "a"},
      {R"({"status":"a","Status":null})", "a"},   // a null leaves the value alone
      {"{\"\xc5\xbftatus\":\"a\"}", "a"},          // LATIN SMALL LETTER LONG S folds to s
      {R"({"statu":"a","statuss":"b"})", ""},
      {R"({"st\u0061tus":"esc"})", "esc"},         // keys are compared after unescaping
  };
  for (const Case& c : cases) {
    Result<DeviceStatusMessage> got = Unmarshal<DeviceStatusMessage>(c.text);
    ASSERT_TRUE(got) << c.text;
    // For "statu" and "statuss" the wanted value is empty: a shorter or longer key counts as
    // unknown, is skipped without an error and leaves Status at its default.
    EXPECT_EQ(got->Status, c.want) << c.text;
  }
  // The three bytes are U+212A, the Kelvin sign, which folds to k, so the key matches "key". The
  // literal is split because the E that follows is a hex digit.
  Result<DeviceMetaKeyMessage> kelvin = Unmarshal<DeviceMetaKeyMessage>("{\"\xe2\x84\xaa" "EY\":\"k\"}");
  ASSERT_TRUE(kelvin);
  EXPECT_EQ(kelvin->Key, "k");
}

TEST(Unmarshal, WrongTypesAreErrors) {
  struct Case {
    std::string text;
    std::string want_error;
  };
  // Integers are judged by how they are written: 3.0 is refused although its value is whole, and
  // the message repeats the number as it stood in the text. 9223372036854775808 is one more than
  // the largest int64. A wrong type at the top level has no field to name, so that message speaks
  // of a value of the type instead.
  std::vector<Case> cases = {
      {R"({"code":"3"})", "json: cannot unmarshal string into field ErrorMessage.code of type int64"},
      {R"({"code":1.5})", "json: cannot unmarshal number 1.5 into field ErrorMessage.code of type int64"},
      {R"({"code":3.0})", "json: cannot unmarshal number 3.0 into field ErrorMessage.code of type int64"},
      {R"({"code":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field ErrorMessage.code of type int64"},
      {R"({"message":5})", "json: cannot unmarshal number 5 into field ErrorMessage.message of type string"},
      {R"({"message":true})", "json: cannot unmarshal bool into field ErrorMessage.message of type string"},
      {R"({"timestamp":{}})", "json: cannot unmarshal object into field ErrorMessage.timestamp of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type ErrorMessage"},
  };
  for (const Case& c : cases) {
    Result<ErrorMessage> got = Unmarshal<ErrorMessage>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want_error);
  }

  // For a nested value the path starts at the outermost type and joins the keys with dots. The
  // position in the list is not part of it: the uid of the first user is reported as
  // UserInfos.users.uid.
  Result<UserInfos> nested = Unmarshal<UserInfos>(R"({"users":[{"uid":"x"}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(),
            "json: cannot unmarshal string into field UserInfos.users.uid of type int64");
  EXPECT_FALSE(Unmarshal<UserInfos>(R"({"users":{}})"));
  EXPECT_FALSE(Unmarshal<UserInfos>(R"({"notFound":[1]})"));

  // 2147483648 is one above the int32 maximum and is refused, not wrapped round to a negative
  // number. The lowest int32 value, -2147483648, is still accepted below, and so is a negative
  // memory size.
  Result<SystemInfo> big = Unmarshal<SystemInfo>(R"({"cpuLogicalCores":2147483648})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "json: cannot unmarshal number 2147483648 into field SystemInfo.cpuLogicalCores of type int32");
  Result<SystemInfo> fits = Unmarshal<SystemInfo>(R"({"cpuLogicalCores":-2147483648,"memory":-1})");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->CPULogicalCores, -2147483648LL);
  EXPECT_EQ(fits->Memory, -1);

  // The text ends where a value should follow. The error must carry the protocol's own wording,
  // and the JSON library's exception prefix must not leak into it.
  Result<ErrorMessage> bad = Unmarshal<ErrorMessage>("{\"code\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("[json.exception"), std::string::npos);
}

TEST(Envelope, DataKeepsItsExactText) {
  struct Case {
    std::string text;
    Message want;
  };
  std::vector<Case> cases = {
      {R"({"channel":"deviceStatus","data":{"status":"staged"}})",
       {"deviceStatus", R"({"status":"staged"})"}},
      {R"({ "data" : { "a" : [ 1 , 2.50 ] , "b":"\u003c" } , "channel" : "x" })",
       {"x", R"({ "a" : [ 1 , 2.50 ] , "b":"\u003c" })"}},
      {R"({"Channel":"user","DATA":[]})", {"user", "[]"}},
      {R"({"channel":"c","data":12.5e3})", {"c", "12.5e3"}},
      {R"({"channel":"c","data":-7})", {"c", "-7"}},
      {"{\"channel\":\"c\",\"data\":-7\n}", {"c", "-7"}},
      {R"({"channel":"c","data":"text"})", {"c", R"("text")"}},
      {R"({"channel":"c","data":true,"other":{"data":1}})", {"c", "true"}},
      {R"({"channel":"c","data":null})", {"c", "null"}},
      {R"({"channel":"c"})", {"c", ""}},
      {R"({"channel":null,"data":{}})", {"", "{}"}},
      {R"({"data":1,"data":[2]})", {"", "[2]"}},
      {R"({"unknown":{"channel":"no"},"channel":"yes"})", {"yes", ""}},
      {"null", {"", ""}},
  };
  for (const Case& c : cases) {
    Result<Message> got = Unmarshal<Message>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->Channel, c.want.Channel) << c.text;
    EXPECT_EQ(got->Data, c.want.Data) << c.text;
  }
}

TEST(Envelope, ReadErrors) {
  // In turn: a channel of the wrong type, an array and a string instead of an object, a data key
  // without a value, an empty text, and a complete envelope with something after it.
  for (std::string text : {R"({"channel":5,"data":{}})", R"([{"channel":"x"}])", R"("x")",
                           R"({"channel":"x","data":})", "", R"({"channel":"x"} trailing)"}) {
    EXPECT_FALSE(Unmarshal<Message>(text)) << text;
  }
  Result<Message> typed = Unmarshal<Message>(R"({"channel":5})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(),
            "json: cannot unmarshal number 5 into field Message.channel of type string");
}

TEST(Envelope, WritingCompactsAndChecksData) {
  // Compacting drops the spaces between tokens but keeps the one inside the string "s p&", whose &
  // is escaped like any other text.
  Result<std::string> got = Marshal(Message{"a<b", "{ \"x\" : [ 1, \"s p&\" ] }"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"channel":"a\u003cb","data":{"x":[1,"s p\u0026"]}})");

  // An empty Data is written as null, since the key needs some value. Read back, it would be the
  // text "null" and not an empty string.
  Result<std::string> empty = Marshal(Message{"deviceStatus", ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"channel":"deviceStatus","data":null})");

  // Data must hold exactly one JSON value. The first text is malformed and the second has two
  // values, and either would break the envelope if it were copied in unchecked.
  EXPECT_FALSE(Marshal(Message{"c", "{bad"}));
  EXPECT_FALSE(Marshal(Message{"c", "1 2"}));

  Result<std::string> req = MarshalEnvelope(kChannelDeviceMetaKey, GetDeviceMetaKey{});
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"channel":"deviceMetaKey","data":{}})");
}

TEST(Envelope, RoundTripKeepsPayload) {
  GetUsers req{{{"id-1", 4}, {"id-2", 0}}, kIDTypeID};
  Result<std::string> env = MarshalEnvelope(kChannelUser, req);
  ASSERT_TRUE(env);
  Result<Message> msg = Unmarshal<Message>(*env);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Channel, "user");
  // The payload is decoded from the envelope's raw text, so this step fails if the slice is one
  // character too long or too short.
  Result<GetUsers> back = Unmarshal<GetUsers>(msg->Data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
}

// Puts depth arrays around inner, so Nested(2, "1") is [[1]].
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Inserts the data as it is, without checking it, which lets the cases below build envelopes that
// are not valid JSON.
std::string EnvelopeWithData(const std::string& data) {
  return R"({"channel":"c","data":)" + data + "}";
}

// Text from the server nested deeper than 128 arrays and objects is refused
// before anything parses it into a document; the envelope counts as one
// level around its data.
TEST(Envelope, NestingDeeperThan128IsRefused) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The envelope takes one level, so 127 arrays inside it reach 128 and pass, while 128 arrays
  // make 129 and fail. The unclosed text is reported for its depth and not for its missing ends.
  // Brackets inside strings and keys do not count, and the last key holds an escaped quote, which
  // a scanner must not take for the end of the key.
  std::vector<Case> cases = {
      {"128 levels", EnvelopeWithData(Nested(127)), true},
      {"129 levels", EnvelopeWithData(Nested(128)), false},
      {"100000 levels", EnvelopeWithData(Nested(100000)), false},
      {"100000 unclosed", EnvelopeWithData(std::string(100000, '{')), false},
      {"brackets in strings", EnvelopeWithData(R"([")" + std::string(5000, '[') + R"("])"), true},
      {"brackets in keys",
       EnvelopeWithData(R"({")" + std::string(5000, '{') + R"(\"":1})"), true},
  };
  for (const Case& c : cases) {
    Result<Message> got = Unmarshal<Message>(c.text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      EXPECT_THAT(got.error().Text(),
                  ::testing::MatchesRegex("nesting deeper than 128 levels at byte [0-9]+"))
          << c.name;
    }
  }

  // The same limit holds for payloads and for data written back out.
  EXPECT_TRUE(Unmarshal<Json>(Nested(128)));
  // The prefix {"users": is 9 bytes long and its brace is level 1. The 128th bracket after it
  // opens level 129 and is byte 9 + 128 = 137, counting from 1.
  Result<UserInfos> deep = Unmarshal<UserInfos>(R"({"users":)" + Nested(100000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 128 levels at byte 137");
  // CompactRaw sees the bare value with no envelope around it, so here all 128 levels belong to
  // the arrays.
  EXPECT_TRUE(CompactRaw(Nested(128)));
  EXPECT_FALSE(CompactRaw(Nested(129)));
  EXPECT_FALSE(Marshal(Message{"c", Nested(100000)}));
}

// A parse error of server text names the kind and position of the fault;
// the text itself, which may hold a sealed key, is never quoted.
TEST(Envelope, ParseErrorsNeverQuoteTheInput) {
  const std::string marker = "S3CRETMARK";
  // The marker stands next to a different fault each time: a string cut off, an object cut off
  // after the string, a value without quotes, an unknown escape, a raw newline inside a string,
  // and a missing comma.
  std::vector<std::string> texts = {
      R"({"channel":"deviceMetaKey","data":{"key":")" + marker,
      R"({"channel":"deviceMetaKey","data":{"key":")" + marker + R"(")",
      R"({"channel":"deviceMetaKey","data":{"key":)" + marker + "}}",
      R"({"channel":"deviceMetaKey","data":{"key":")" + marker + "\\x\"}}",
      R"({"channel":"deviceMetaKey","data":{"key":")" + marker + "\n\"}}",
      R"({"channel":"user","data":{"users":[{"srpVerifier":")" + marker + R"(" "x":1}]}})",
  };
  for (const std::string& text : texts) {
    Result<Message> env = Unmarshal<Message>(text);
    ASSERT_FALSE(env) << text;
    EXPECT_THAT(env.error().Text(), ::testing::MatchesRegex("syntax error at byte [0-9]+"));
    // Searching for the first four characters also catches an error that quotes only part of the
    // marker.
    EXPECT_EQ(env.error().Text().find("S3CR"), std::string::npos) << env.error().Text();

    // The same text as a payload, and as data to be written.
    std::string payload = text.substr(text.find(R"("data":)") + 7);
    // The payload starts after the 7 characters of "data": and runs to the end of the text, so it
    // may still carry the envelope's closing brace. The fault near the marker comes before that
    // brace in every case.
    Result<DeviceMetaKeyMessage> data = Unmarshal<DeviceMetaKeyMessage>(payload);
    ASSERT_FALSE(data) << payload;
    EXPECT_EQ(data.error().Text().find("S3CR"), std::string::npos) << data.error().Text();
    Result<std::string> out = CompactRaw(payload);
    ASSERT_FALSE(out) << payload;
    EXPECT_EQ(out.error().Text().find("S3CR"), std::string::npos) << out.error().Text();
  }
  // The text is 45 bytes long, so a fault at its end is reported one past the last byte.
  Result<Message> cut = Unmarshal<Message>(R"({"channel":"deviceMetaKey","data":{"key":"abc)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "syntax error at byte 46");  // the end of the text
}

}  // namespace
}  // namespace orvexa::protocol
