// Text the simulator puts into XML (the SVD file, the debugger server's
// thread list): the five characters with a meaning of their own become
// entities, everything else stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "common/xml.h"

namespace sim {
namespace {

TEST(XmlEscapeTest, MarkupCharactersBecomeEntitiesAndTheRestStays) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"", ""},
      {"plain text, 0x10: REG0", "plain text, 0x10: REG0"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},  // already an entity: escaped again, so it reads back as written
      {"<register>", "&lt;register&gt;"},
      {"core's \"store\"", "core&apos;s &quot;store&quot;"},
      {"]]>", "]]&gt;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace sim
