// The JSON object: member order, each kind of value, and texts of any bytes
// written as the reports and fixtures have always written them.

#include "json/object.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using json::InvalidUtf8;
using json::Object;

// One object as built, and its text when invalid UTF-8 is replaced. Objects
// whose texts are all UTF-8 must be written alike by both modes; the others
// must be refused.
struct Case {
  const char* name;
  // A plain function pointer, which a lambda without captures converts to; the object is built
  // when the test calls it, not while the table is initialised.
  Object (*build)();
  std::string_view written;
  // When false, `written` describes the replacing mode alone, and the refusing mode must throw
  // instead.
  bool utf8 = true;
};

// Setting "type" again with 7u changes both its value and its kind, from string to number, yet it
// must stay ahead of "event". Among the invalid texts, the two bytes C0 AF give two U+FFFD, while
// the lone lead byte C3 at the end of "caf" gives one.
const Case kCases[] = {
    {"no members", [] { return Object(); }, "{}"},
    {"members in the order first set",
     [] { return Object().set("z", "1").set("a", "2").set("m", "3"); },
     R"({"z":"1","a":"2","m":"3"})"},
    {"a member set again keeps its place and takes the new value",
     [] { return Object().set("type", "suite").set("event", "started").set("type", 7u); },
     R"({"type":7,"event":"started"})"},
    {"texts from a literal, a string and a view, NUL kept",
     [] {
       // The view is given its length of 3 because a view made from the bare literal would stop at
       // the NUL and hold just "c".
       return Object()
           .set("literal", "a")
           .set("string", std::string("b"))
           .set("view", std::string_view("c\0d", 3))
           .set("empty", "");
     },
     R"({"literal":"a","string":"b","view":"c\u0000d","empty":""})"},
    {"integers of every width and sign",
     [] {
       // The int8 value must come out as the number -128, not as a character, and uint64_max lies
       // beyond int64, so it comes out right only through the unsigned path.
       return Object()
           .set("int", -5)
           .set("int64_min", std::numeric_limits<std::int64_t>::min())
           .set("uint32_max", std::uint32_t{4294967295u})
           .set("uint64_max", std::numeric_limits<std::uint64_t>::max())
           .set("size", std::size_t{0})
           .set("int8", std::int8_t{-128});
     },
     R"({"int":-5,"int64_min":-9223372036854775808,"uint32_max":4294967295,)"
     R"("uint64_max":18446744073709551615,"size":0,"int8":-128})"},
    {"doubles as the JSON library writes them",
     [] {
       // 0.5f reaches the double overload because float to double is a promotion, which ranks
       // above the conversion to the deleted bool overload. Negative zero must keep its sign, and
       // 100.0 its ".0".
       return Object()
           .set("zero", 0.0)
           .set("tenth", 0.1)
           .set("small", 1e-7)
           .set("whole", 100.0)
           .set("third", 1.0 / 3)
           .set("huge", 2.5e300)
           .set("negative_zero", -0.0)
           .set("seconds", 12345.678)
           .set("float", 0.5f)
           .set("nan", std::nan(""))
           .set("infinity", std::numeric_limits<double>::infinity());
     },
     R"({"zero":0.0,"tenth":0.1,"small":1e-07,"whole":100.0,"third":0.3333333333333333,)"
     R"("huge":2.5e+300,"negative_zero":-0.0,"seconds":12345.678,"float":0.5,)"
     R"("nan":null,"infinity":null})"},
    {"arrays of objects, nested, an empty object among them",
     [] {
       // The bare Object() has never allocated its members, so it exercises the null branch of the
       // array setter and must appear as {}, not null.
       return Object()
           .set("counted",
                std::vector<Object>{Object().set("name", "a").set("count", 1u), Object()})
           .set("outer", std::vector<Object>{
                             Object().set("inner", std::vector<Object>{Object().set("runs", 2)})});
     },
     R"({"counted":[{"name":"a","count":1},{}],"outer":[{"inner":[{"runs":2}]}]})"},
    {"empty arrays",
     [] { return Object().set_empty_array("history").set("none", std::vector<Object>{}); },
     R"({"history":[],"none":[]})"},
    {"escapes in texts and keys, UTF-8 and DEL kept as they are",
     [] {
       return Object()
           .set("q\"b\\", "q\"b\\s\b\t\n\f\r\x01\x1f/")
           .set("raw", "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80");
     },
     R"({"q\"b\\":"q\"b\\s\b\t\n\f\r\u0001\u001f/","raw":")"
     "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
    {"a byte that starts no character",
     [] {
       // The literal is split after \xFF because a hex escape takes in all hex digits that follow
       // it, and b is one. The expected text is split for the same reason after EF BF BD, the
       // UTF-8 form of U+FFFD.
       return Object().set("k",
                           "a\xFF"
                           "b");
     },
     "{\"k\":\"a\xEF\xBF\xBD"
     "b\"}",
     false},
    {"an overlong sequence, each byte replaced", [] { return Object().set("k", "\xC0\xAF"); },
     "{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}", false},
    {"a character cut short at the end", [] { return Object().set("k", "caf\xC3"); },
     "{\"k\":\"caf\xEF\xBF\xBD\"}", false},
    {"invalid bytes in a key", [] { return Object().set("\x80k", 1); }, "{\"\xEF\xBF\xBDk\":1}",
     false},
    {"invalid bytes in an object inside an array",
     [] { return Object().set("flaky", std::vector<Object>{Object().set("name", "g\xFE")}); },
     "{\"flaky\":[{\"name\":\"g\xEF\xBF\xBD\"}]}", false},
};

UNIT_TEST(json_object_writes_each_kind_of_member_in_order) {
  for (const auto& c : kCases) {
    // Const, and written twice below: writing in one mode must not affect the result of the other.
    const Object object = c.build();
    CHECK_EQ(object.text(InvalidUtf8::replace), c.written, "{}: replacing", c.name);
    if (c.utf8) {
      CHECK_EQ(object.text(InvalidUtf8::refuse), c.written, "{}: refusing", c.name);
      continue;
    }
    try {
      const auto text = object.text(InvalidUtf8::refuse);
      // Reached only when refusing did not throw, so the check fails outright and shows what was
      // written.
      CHECK_MSG(false, "{}: refusing wrote {}", c.name, text);
    } catch (const std::invalid_argument& refused) {
      // Looks for "UTF-8" alone, so the rest of the library's wording may change. A library
      // exception that escaped untranslated would not be caught here, as it does not derive from
      // std::invalid_argument.
      CHECK_MSG(std::string_view(refused.what()).find("UTF-8") != std::string_view::npos,
                "{}: the refusal says why: {}", c.name, refused.what());
    }
  }
}

UNIT_TEST(json_object_copies_are_independent_and_a_moved_from_object_is_empty) {
  Object original;
  original.set("x", 1);
  Object copy = original;
  // Both sides change after the copy, so storage shared in either direction would show up in one
  // of the two texts.
  copy.set("y", 2);
  original.set("x", 3);
  CHECK_EQ(original.text(InvalidUtf8::replace), R"({"x":3})", "the original");
  CHECK_EQ(copy.text(InvalidUtf8::replace), R"({"x":1,"y":2})", "the copy");

  std::vector<Object> elements{copy};
  Object holder;
  holder.set("array", elements);
  // Changes the element after the array was set; `holder` must still show it without "z".
  elements[0].set("z", 4);
  // Assigns over an object that already has members, unlike the copy construction above.
  copy = elements[0];
  CHECK_EQ(holder.text(InvalidUtf8::replace), R"({"array":[{"x":1,"y":2}]})",
           "an array holds copies of its objects");
  CHECK_EQ(copy.text(InvalidUtf8::replace), R"({"x":1,"y":2,"z":4})", "copy-assigned");

  Object taken = std::move(original);
  CHECK_EQ(taken.text(InvalidUtf8::replace), R"({"x":3})", "moved to");
  // Reading a moved-from object is part of what Object promises: its null pointer is written as
  // {}.
  CHECK_EQ(original.text(InvalidUtf8::replace), "{}", "moved from");
  original.set("again", "yes");
  CHECK_EQ(original.text(InvalidUtf8::replace), R"({"again":"yes"})", "set after the move");
  // `taken` still holds {"x":3} here, so the expected text also proves that the old members are
  // dropped rather than merged.
  taken = std::move(original);
  CHECK_EQ(taken.text(InvalidUtf8::replace), R"({"again":"yes"})", "move-assigned");
}

}  // namespace
