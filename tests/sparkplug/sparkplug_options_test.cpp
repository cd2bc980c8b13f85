// The edge node's options: what configure() takes and the one line it gives
// for what it does not.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <vexa/sparkplug_node.h>

namespace {

// Checks the setup calls of SparkplugNode without ever starting a node, so no broker is needed.
// This helper gives options that configure() accepts when the URL is good, and the tests spoil or
// add one thing at a time so that a refusal has one cause. configure() returns 1 or -1 with a text
// that is compared whole; the last test turns to the metric tables, where addDevice returns the
// new device's number or -1.
SparkplugOptions plain(const std::string& para_url)
{
    SparkplugOptions o;
    o.url = para_url;
    o.group = "Station";
    o.node = "VEXA1";
    return o;
}

// One refused set of options; what only labels the row in a failure message, while error has to
// match to the letter.
struct BadCase {
    const char* what;
    SparkplugOptions options;
    const char* error;
};

TEST(SparkplugOptions, GoodUrlsAreTaken)
{
    // Between them these cover both schemes, a port given and left out, a trailing slash, and an
    // IPv6 address whose brackets keep its colons apart from the port's.
    for (const char* url : { "mqtt://127.0.0.1", "mqtt://broker.local:1884/", "mqtts://[::1]:8884", "mqtts://h" }) {
        SparkplugNode node;
        std::string error;
        EXPECT_EQ(node.configure(plain(url), error), 1) << url << ": " << error;
    }
}

TEST(SparkplugOptions, BadOptionsAreRefusedWithOneLine)
{
    // The ids become levels of an MQTT topic, where '/' separates levels and '+' and '#' are
    // wildcards.
    SparkplugOptions badGroup = plain("mqtt://h");
    badGroup.group = "a/b";
    SparkplugOptions badHost = plain("mqtt://h");
    badHost.primaryHost = "scada#";
    SparkplugOptions certOnly = plain("mqtts://h");
    certOnly.certFile = "/etc/hostname";
    SparkplugOptions caPlain = plain("mqtt://h");
    caPlain.caFile = "/etc/hostname";
    SparkplugOptions noPassword = plain("mqtt://h");
    // A user has to be named, or the refusal would be the one for a password file without a user,
    // tested further down.
    noPassword.username = "vexa";
    noPassword.passwordFile = "/nonexistent/vexa.pw";
    SparkplugOptions keepalive = plain("mqtt://h");
    keepalive.keepaliveSeconds = 1;
    // The port rows sit just outside 1 to 65535 on both sides. A colon with nothing after it is
    // refused too, rather than read as no port given.
    const BadCase cases[] = {
        { "scheme", plain("http://h"),
            "sparkplug: the broker URL \"http://h\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" },
        { "no host", plain("mqtt://"), "sparkplug: the broker URL \"mqtt://\" names no host" },
        { "port 0", plain("mqtt://h:0"), "sparkplug: the broker URL \"mqtt://h:0\" has a bad port" },
        { "port too big", plain("mqtt://h:65536"), "sparkplug: the broker URL \"mqtt://h:65536\" has a bad port" },
        { "port text", plain("mqtt://h:x1"), "sparkplug: the broker URL \"mqtt://h:x1\" has a bad port" },
        { "empty port", plain("mqtt://h:"), "sparkplug: the broker URL \"mqtt://h:\" has a bad port" },
        { "empty IPv6 port", plain("mqtt://[::1]:"), "sparkplug: the broker URL \"mqtt://[::1]:\" has a bad port" },
        { "unclosed [", plain("mqtt://[::1"), "sparkplug: the broker URL \"mqtt://[::1\" has an unclosed [" },
        { "wildcard id", badGroup, "sparkplug: the group and node ids must be non-empty and hold no '/', '+' or '#'" },
        { "host id", badHost, "sparkplug: the primary host id must hold no '/', '+' or '#'" },
        { "cert alone", certOnly, "sparkplug: a client certificate needs its key, and a key its certificate" },
        { "CA on mqtt://", caPlain, "sparkplug: CA, certificate and key files need an mqtts:// URL" },
        { "password file", noPassword,
            "sparkplug: cannot read the password file \"/nonexistent/vexa.pw\": No such file or directory" },
        { "keepalive", keepalive, "sparkplug: the keepalive must be 5 to 65535 seconds" },
    };
    for (const BadCase& c : cases) {
        SparkplugNode node;
        std::string error;
        EXPECT_EQ(node.configure(c.options, error), -1) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(SparkplugOptions, APasswordFileNeedsAUser)
{
    char path[] = "/tmp/vexa-sparkplug-pw-XXXXXX";
    // mkstemp writes the real name over the X's, so path has to be a writable array and is valid
    // for use only after this call.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret\n", 7), 7);
    close(fd);
    SparkplugOptions o = plain("mqtt://h");
    // The file exists and can be read, which leaves the missing user as the only cause of the
    // refusal.
    o.passwordFile = path;
    SparkplugNode node;
    std::string error;
    EXPECT_EQ(node.configure(o, error), -1);
    EXPECT_EQ(error, "sparkplug: a password file needs a user name");
    o.username = "vexa";
    // The same node is configured again: a refusal does not spoil it for a later good call.
    EXPECT_EQ(node.configure(o, error), 1) << error;
    unlink(path);
}

TEST(SparkplugOptions, MetricsAreCheckedAtSetup)
{
    // Passed with a count of 2 it holds the name A twice; with a count of 1 it is a valid table of
    // one metric, which the later calls rely on.
    const SparkplugMetricDef dup[] = {
        { "A", SPARKPLUG_DOUBLE, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
        { "A", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
    };
    const SparkplugMetricDef badType[] = {
        { "A", 16 /* DataSet */, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
    };
    // Sparkplug itself uses bdSeq for the birth and death sequence number in the node's messages,
    // so a model may not claim it.
    const SparkplugMetricDef ownName[] = {
        { "bdSeq", SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
    };
    SparkplugNode node;
    EXPECT_EQ(node.addDevice("EAU1", dup, 2), -1);
    EXPECT_EQ(node.addDevice("EAU1", badType, 1), -1);
    EXPECT_EQ(node.addDevice("EAU/1", dup, 1), -1);
    EXPECT_EQ(node.setNodeMetrics(ownName, 1), -1);
    // Still number 0 after three refused calls: a refused device takes no number. CCU1 getting 1
    // after the repeated name shows the same.
    EXPECT_EQ(node.addDevice("EAU1", dup, 1), 0);
    EXPECT_EQ(node.addDevice("EAU1", dup, 1), -1) << "a device name twice";
    EXPECT_EQ(node.addDevice("CCU1", dup, 1), 1);
    // Device 0 and its metric 0 exist and the type fits, so the refusal comes from the node not
    // being started.
    EXPECT_EQ(node.setDouble(0, 0, 1.0), -1) << "values only once started";
}

} // namespace
