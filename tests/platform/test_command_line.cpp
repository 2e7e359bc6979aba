/*
 * Exercises ParseCommandLine, which fills a CommandLine from a list of arguments and answers false
 * with an error text when it refuses one. The first test mixes the two ways of giving a value, as
 * the next argument and after an equals sign, and also parses an empty list. The second runs a
 * table of refused lists and compares the exact messages.
 */
#include <gtest/gtest.h>

#include "client/platform/CommandLine.h"

TEST(CommandLine, AcceptsEveryOptionInBothForms) {
    CommandLine cl;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--profile", "/p", "--server=10.0.0.5", "--bind", "127.0.0.3",
                                  "--control=/tmp/c.sock", "--headless", "--version", "-h"},
                                 cl, error))
        << error;
    EXPECT_EQ(cl.profile, "/p");
    EXPECT_EQ(cl.server, "10.0.0.5");
    EXPECT_EQ(cl.bind, "127.0.0.3");
    EXPECT_EQ(cl.control, "/tmp/c.sock");
    EXPECT_TRUE(cl.headless);
    EXPECT_TRUE(cl.version);
    EXPECT_TRUE(cl.help);

    CommandLine empty;
    ASSERT_TRUE(ParseCommandLine(std::vector<std::string>{}, empty, error));
    EXPECT_TRUE(empty.profile.empty() && empty.server.empty() && empty.bind.empty() &&
                empty.control.empty());
    EXPECT_FALSE(empty.headless || empty.help || empty.version);
}

TEST(CommandLine, RefusesUnknownAndIncompleteOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // A following option is not taken as a value: in "--profile --headless" the profile counts as
    // missing. A switch takes no value either, so "--headless=1" is unknown as a whole.
    const Case cases[] = {
        {{"--fullscreen"}, "unknown option '--fullscreen'"},
        {{"profile"}, "unknown option 'profile'"},
        {{"--headless=1"}, "unknown option '--headless=1'"},
        {{"--server"}, "option '--server' needs a value"},
        {{"--profile", "--headless"}, "option '--profile' needs a value"},
        {{"--bind="}, "option '--bind' needs a non-empty value"},
        {{"--control", "a", "--control", "b"}, "option '--control' given twice"},
    };
    for (const Case& k : cases) {
        CommandLine cl;
        // A marker set beforehand, to show that a refusal does not reset the record.
        cl.server = "untouched";
        std::string error;
        EXPECT_FALSE(ParseCommandLine(k.args, cl, error)) << k.error;
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(cl.server, "untouched") << "a refused command line leaves the output alone";
    }
}
