/*
 * Checks the device-name string in both directions, the log line, the creation rules and the text
 * helpers beneath them. Tables of cases drive the writing and parsing tests, and a round trip then
 * joins the two sides, including the terminating NUL. Backslashes are doubled in the C++ literals,
 * so the text under test holds half as many as the source shows.
 */
#include "usb/nuvo/Device.h"

#include <gtest/gtest.h>

namespace velmaric {
namespace {

using namespace std::string_literals;

// Each row compares the whole string, so item order and the absence of unset items are checked
// along with the values.
TEST(DeviceName, WrittenByTheSharingSide) {
  struct Case {
    const char* what;
    Device device;
    std::string defaultName;
    std::string sharedWith;
    std::string want;
  };
  auto local = [](const std::string& busId) { return Device::Create("", 5000, busId); };

  Device printer = local("1-2");
  printer.SetName("Printer");
  Device escaped = local("1-2");
  // The name is A,B\C; its comma gains a backslash and its backslash is doubled in the expected
  // text.
  escaped.SetName("A,B\\C");
  // No name is set on this device, so the row that uses it gets "Dongle" from the default. The bus
  // id also shows that everything after the dash, "1.4", goes into the port.
  Device full = Device::Create("10.0.0.2", 5000, "3-1.4");
  full.SetNick("bob");
  full.SetAuth(true);
  full.SetEncr(true);
  full.SetCompr(true);
  // Has a peer and is therefore not local, so ToDeviceName must return an empty string even with a
  // name set.
  Device remote = Device::CreateRemote("peer", "", 5000, "usb1", "port2");
  remote.SetName("Remote");

  const Case cases[] = {
      {"bus id and name", printer, "", "", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=Printer"},
      {"escaped name", escaped, "", "", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=A\\,B\\\\C"},
      {"location text without dash", local("USBPORT14100000"), "", "",
       "USBHUB=USBPORT14100000,USBPORT,TCPPORT=5000"},
      {"every field", full, "Dongle", "ann,joe",
       "USBHUB=usb3,USBPORT=port1.4,TCPPORT=5000,NAME=Dongle,RHOST=10.0.0.2,NICK=bob,AUTH,ENCR,COMPR,"
       "SHARED_WITH=ann\\,joe"},
      {"name wins over the default", printer, "Default", "", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=Printer"},
      {"a described device writes nothing", remote, "x", "y", ""},
      {"the null device writes nothing", Device(), "x", "y", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.device.ToDeviceName(c.defaultName, c.sharedWith), c.want) << c.what;
}

TEST(DeviceName, ParsedByTheUsingSide) {
  // The default values let a rejected row give just its text and false, and let accepted rows stop
  // after the last field that matters.
  struct Case {
    std::string text;
    bool parses = false;
    std::string hub = "", port = "";
    int tcpPort = 0;
    bool auth = false, encr = false, compr = false;
    std::string name = "", nick = "", remoteHost = "", sharedWith = "";
  };
  // Among the accepted rows, 70000 keeps its low 16 bits (70000 - 65536 = 4464), strtol allows the
  // space and plus sign in " +42", and the first of two equal keys wins. The s suffix keeps
  // embedded NULs that a plain literal would cut off.
  const Case cases[] = {
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000,AUTH,COMPR", true, "usb1", "port2", 5000, true, false, true},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=A\\,B\\\\C,NICK=bob,RHOST=h,ENCR,SHARED_WITH=a\\,b", true, "usb1",
       "port2", 5000, false, true, false, "A,B\\C", "bob", "h", "a,b"},
      {"TCPPORT=70000,USBPORT=port2,USBHUB=usb1", true, "usb1", "port2", 4464},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT= +42", true, "usb1", "port2", 42},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=1,TCPPORT=2,USBHUB=usb9", true, "usb1", "port2", 1},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000,AUTH=no", true, "usb1", "port2", 5000, true},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=x=y", true, "usb1", "port2", 5000, false, false, false, "x=y"},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000\0"s, true, "usb1", "port2", 5000},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000\0,TCPPORT=1\0"s, true, "usb1", "port2", 5000},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=0", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=-5", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000x", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=65536", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=99999999999999999999", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=", false},
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000\0x"s, false},  // NUL not at the end: parsed whole
      {"USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=x\\", false},
      {"USBHUB=USBPORT14100000,USBPORT,TCPPORT=5000", false},
      {"USBPORT=port2,TCPPORT=5000", false},
      {"USBHUB=usb1,TCPPORT=5000", false},
      {"USBHUB=usb1,USBPORT=port2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the expectations below.
    SCOPED_TRACE(c.text);
    Device d = Device::FromDeviceName("host", c.text);
    // ASSERT ends the whole test here, so a wrong result in one row also hides the rows after it.
    ASSERT_EQ(!d.IsNull(), c.parses);
    // A rejected row yields the null device, whose getters return empty values, so there is
    // nothing further to compare.
    if (!c.parses) continue;
    EXPECT_FALSE(d.IsLocal());
    EXPECT_EQ(d.GetHub(), c.hub);
    EXPECT_EQ(d.GetBusId(), c.port);
    EXPECT_EQ(d.GetTcpPort(), c.tcpPort);
    EXPECT_EQ(d.GetAuth(), c.auth);
    EXPECT_EQ(d.GetEncr(), c.encr);
    EXPECT_EQ(d.GetCompr(), c.compr);
    EXPECT_EQ(d.GetName(), c.name);
    EXPECT_EQ(d.GetNick(), c.nick);
    EXPECT_EQ(d.GetRemoteHost(), c.remoteHost);
    EXPECT_EQ(d.GetSharedWith(), c.sharedWith);
    EXPECT_EQ(d.GetPeer(), "host");
  }
}

// The text itself is valid. An empty peer has to be refused because it is what marks a device as
// local.
TEST(DeviceName, AnEmptyPeerNeverParses) {
  EXPECT_TRUE(Device::FromDeviceName("", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000").IsNull());
}

TEST(DeviceName, RoundTripFromSharingToUsingSide) {
  Device shared = Device::Create("10.1.2.3", 5000, "2-7");
  shared.SetName("Scanner, A4");
  shared.SetNick("c:\\ann");
  shared.SetEncr(true);
  // Appends a single NUL character to the string, which the parser must strip before it reads the
  // last item.
  Device got = Device::FromDeviceName("peer-1", shared.ToDeviceName("", "bob,joe") + '\0');
  ASSERT_FALSE(got.IsNull());
  // The sharing side splits "2-7" into usb2 and port7, and the using side takes both as they are
  // without deriving the hub again.
  EXPECT_EQ(got.GetHub(), "usb2");
  EXPECT_EQ(got.GetBusId(), "port7");
  EXPECT_EQ(got.GetTcpPort(), 5000);
  EXPECT_EQ(got.GetRemoteHost(), "10.1.2.3");
  EXPECT_EQ(got.GetName(), "Scanner, A4");
  EXPECT_EQ(got.GetNick(), "c:\\ann");
  EXPECT_TRUE(got.GetEncr());
  EXPECT_FALSE(got.GetAuth());
  EXPECT_EQ(got.GetSharedWith(), "bob,joe");
}

TEST(DeviceLine, TwelveFields) {
  // Eleven commas separate the twelve fields, so an unset field still keeps its place.
  EXPECT_EQ(Device::Create("", 5000, "1-2").ToLine(false), ",,5000,usb1,1-2,,,,,,,");
  EXPECT_EQ(Device().ToLine(true), "");

  // The peer name contains a comma, which must come out escaped in the line or it would count as
  // an extra field.
  Device remote = Device::FromDeviceName("h,1", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NICK=bob,AUTH,COMPR,NAME=n");
  ASSERT_FALSE(remote.IsNull());
  remote.SetSharedWith("a,b");
  // Kept because AUTH was in the parsed string; the two lines below differ just in whether this
  // text is printed.
  remote.SetAuthText("secret,1");
  EXPECT_EQ(remote.ToLine(false), "h\\,1,,5000,usb1,port2,bob,n,A,,C,a\\,b,");
  EXPECT_EQ(remote.ToLine(true), "h\\,1,,5000,usb1,port2,bob,n,A,,C,a\\,b,secret\\,1");
  // Clears the auth text as well, so the line ends with an empty field even though the text is
  // asked for.
  remote.SetAuth(false);
  EXPECT_EQ(remote.ToLine(true), "h\\,1,,5000,usb1,port2,bob,n,,,C,a\\,b,");
}

TEST(DeviceRecord, CreationRules) {
  EXPECT_TRUE(Device::Create("", 0, "1-2").IsNull());
  EXPECT_TRUE(Device::Create("", 5000, "").IsNull());
  Device local = Device::Create("", 5000, "1-2");
  EXPECT_TRUE(local.IsLocal());
  EXPECT_EQ(local.GetHub(), "usb1");
  // No dash means no bus number to derive the hub from, so the placeholder remains.
  EXPECT_EQ(Device::Create("", 5000, "USBPORT1").GetHub(), "?");
  EXPECT_TRUE(Device::CreateRemote("", "", 5000, "usb1", "port2").IsNull());
  EXPECT_TRUE(Device::CreateRemote("p", "", 5000, "", "port2").IsNull());
  EXPECT_TRUE(Device::CreateRemote("p", "", 5000, "usb1", "").IsNull());
  // The value is not zero as an int, but its low 16 bits are, and those decide.
  EXPECT_TRUE(Device::CreateRemote("p", "", 0x10000, "usb1", "port2").IsNull());
  // 0x11388 is 65536 + 5000, so the stored port is 5000.
  EXPECT_EQ(Device::CreateRemote("p", "", 0x11388, "usb1-x", "port2").GetTcpPort(), 5000);
  EXPECT_EQ(Device::CreateRemote("p", "", 5000, "usb1-x", "1-2").GetHub(), "usb1-x");  // not derived for a peer's

  Device null;
  // Setters on the null device must neither crash nor create a record.
  null.SetName("x");
  null.SetAuth(true);
  EXPECT_EQ(null.GetName(), "");
  EXPECT_FALSE(null.GetAuth());
  EXPECT_FALSE(null.IsLocal());
  EXPECT_EQ(null.GetTcpPort(), 0);

  // Copies share one record.
  Device copy = local;
  // The change made through the copy shows up in local, because copying a Device copies the handle
  // and not the record.
  copy.SetName("shared");
  EXPECT_EQ(local.GetName(), "shared");
}

TEST(DeviceNameText, Helpers) {
  EXPECT_EQ(escape("\\,", ","), "\\\\\\,");
  // The equals sign is not among the given separators and passes unchanged, while the semicolon
  // gets its backslash.
  EXPECT_EQ(escape("a=b;c", ",;"), "a=b\\;c");

  struct Split {
    std::string text;
    std::optional<std::vector<std::string>> items;
  };
  // The last row ends in three backslashes: the first two make one literal backslash, and the
  // third has nothing to escape, so the split fails.
  const Split splits[] = {
      {"", std::vector<std::string>{}},
      {"a", std::vector<std::string>{"a"}},
      {"a,", std::vector<std::string>{"a", ""}},
      {",", std::vector<std::string>{"", ""}},
      {"a\\,b,c", std::vector<std::string>{"a,b", "c"}},
      {"a\\\\,b", std::vector<std::string>{"a\\", "b"}},
      {"\\x", std::vector<std::string>{"x"}},
      {"a\\", std::nullopt},
      {"a,\\\\\\", std::nullopt},
  };
  for (const Split& s : splits) EXPECT_EQ(split_escaped(s.text, ','), s.items) << s.text;

  std::string text;
  // The first item gets no leading comma, and an empty value gets no equals sign.
  append_item(text, "A", "");
  append_item(text, "B", "x,y");
  EXPECT_EQ(text, "A,B=x\\,y");

  // Covers a value containing "=", a key with no value, and an empty key, which find_item can
  // still look up.
  auto items = parse_items("K=v=w,BARE,=e");
  ASSERT_TRUE(items);
  EXPECT_EQ(find_item(*items, "K"), "v=w");
  EXPECT_EQ(find_item(*items, "BARE"), "");
  EXPECT_EQ(find_item(*items, ""), "e");
  EXPECT_EQ(find_item(*items, "none"), std::nullopt);

  EXPECT_EQ(to_number("42"), 42);
  EXPECT_EQ(to_number(" -7"), -7);
  EXPECT_EQ(to_number(""), std::nullopt);
  EXPECT_EQ(to_number(" "), std::nullopt);
  // strtol skips white space before a number but stops at it afterwards, so the text is not used
  // up and is refused.
  EXPECT_EQ(to_number("1 "), std::nullopt);
  // In base 10 the parse ends after the 0, leaving "x10" unread.
  EXPECT_EQ(to_number("0x10"), std::nullopt);
  EXPECT_EQ(to_number("99999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace velmaric
