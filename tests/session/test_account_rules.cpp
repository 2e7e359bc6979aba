/*
 * Checks the region code tables and the account form rules by calling plain functions, without
 * opening a window or contacting a server. Several tests walk a table of cases and print the input
 * or name when one fails. The form checks return the message to show, and an empty string means
 * the input was accepted. Encoding matters in several places, because password lengths and cuts
 * are counted in GBK bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/Quillet.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/Regions.h"
#include "protocol/WireRecords.h"

TEST(Regions, TablesHaveTheListedSizes) {
    EXPECT_EQ(ProvinceCount(), 35);
    EXPECT_EQ(CityTotal(), 406);
    // Per-province counts, code order.
    const std::vector<int> counts = {1,  1, 1,  1,  11, 11, 12, 14, 8,  13, 13, 11,
                                     17, 9, 11, 17, 18, 17, 13, 21, 14, 18, 21, 9,
                                     16, 7, 10, 14, 8,  4,  16, 1,  1,  23, 24};
    // Codes start at 1 and the vector at 0. The counts add up to the 406 above, but only this loop
    // would notice a city moved from one province to another, which leaves the total unchanged.
    for (int p = 1; p <= 35; ++p) EXPECT_EQ(CityCount(p), counts[p - 1]) << ProvinceName(p);
}

TEST(Regions, CodesAreListPositions) {
    // Each pair is looked up from code to name and back again. City codes restart in every
    // province, so both city lookups need the province as well. Several rows are the last city of
    // their province, such as 8 of 8 for province 9, where a missing entry earlier in the list
    // would show.
    struct Case {
        int province, city;
        const char *provinceName, *cityName;
    } cases[] = {
        {1, 1, "北京", "北京"},
        {5, 1, "河北", "石家庄"},
        {9, 8, "吉林", "延边朝鲜族自治州"},
        {22, 13, "海南", "白沙黎族自治县"},
        {34, 23, "台湾", "彭湖县"},
        {35, 24, "国外", "其他"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProvinceName(c.province), c.provinceName);
        EXPECT_EQ(CityName(c.province, c.city), c.cityName);
        EXPECT_EQ(ProvinceCode(c.provinceName), c.province);
        EXPECT_EQ(CityCode(c.province, c.cityName), c.city);
    }
    // The combo-box lists put "请选择" at row 0, so the row is the code.
    EXPECT_EQ(ProvinceChoices().size(), 36u);
    EXPECT_EQ(ProvinceChoices()[0], "请选择");
    EXPECT_EQ(ProvinceChoices()[20], "广东");
    EXPECT_EQ(CityChoices(20)[17], "东莞");
    // With no province chosen the city list still holds its prompt row, so it is never empty here.
    EXPECT_EQ(CityChoices(0), std::vector<std::string>{"请选择"});
}

TEST(Regions, CodesOutsideTheTablesAreEmpty) {
    for (int p : {0, -1, 36}) {
        EXPECT_EQ(ProvinceName(p), "");
        EXPECT_TRUE(Cities(p).empty());
    }
    EXPECT_EQ(CityName(1, 0), "");
    // Province 1 has one city and province 35 has 24, so 2 and 25 are the first codes past the
    // end.
    EXPECT_EQ(CityName(1, 2), "");
    EXPECT_EQ(CityName(35, 25), "");
    // An unknown name gives 0, which is also the row of the prompt in the choice lists.
    EXPECT_EQ(ProvinceCode("火星"), 0);
}

TEST(AccountRules, LoginAccountCheck) {
    struct Case {
        std::string typed;
        std::string message;
        int userId;
    } cases[] = {
        {"", kAccountEmptyText, -1},
        {"   ", kAccountEmptyText, -1},  // blanks only: empty once trimmed
        {"12a", kAccountWrongText, -1},
        {"-5", kAccountWrongText, -1},
        {"1 2", kAccountWrongText, -1},
        {"１２", kAccountWrongText, -1},  // full-width digits are not digits here
        {" 1234 ", "", 1234},
        {"007", "", 7},
        {"32767", "", 32767},
        {"32768", kAccountWrongText, -1},  // does not fit the 16-bit user id
        {"99999999999999999999999", kAccountWrongText, -1},
    };
    for (const auto& c : cases) {
        // Starts at -1 for each case, so the refused rows also prove that a failed check leaves
        // the caller's id untouched.
        int userId = -1;
        EXPECT_EQ(CheckLoginAccount(TrimBlanks(c.typed), &userId), c.message) << c.typed;
        EXPECT_EQ(userId, c.userId) << c.typed;
    }
}

// A password must have 6 to 20 bytes, both ends included, hence the rows with 5, 6, 20 and 21. The
// two-character Chinese password tells the encodings apart: it is 4 bytes in GBK and refused, but
// would be 6 in UTF-8 and pass.
TEST(AccountRules, RegistrationChecksInOrder) {
    struct Case {
        std::string nickname, password, again, message;
    } cases[] = {
        {"  ", "123456", "123456", kNicknameEmptyText},
        {"", "1", "2", kNicknameEmptyText},  // the nickname is checked first
        {"小明", "12345", "12345", kPasswordLengthText},
        {"小明", "123456", "123456", ""},
        {"小明", std::string(20, 'a'), std::string(20, 'a'), ""},
        {"小明", std::string(21, 'a'), std::string(21, 'a'), kPasswordLengthText},
        {"小明", "密码", "密码", kPasswordLengthText},  // 4 GBK bytes
        {"小明", "密码密码ab", "密码密码ab", ""},       // 10 GBK bytes
        {"小明", "123456", "123457", kPasswordMismatchText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckRegistration(c.nickname, c.password, c.again), c.message) << c.password;
}

TEST(AccountRules, NewPasswordChecks) {
    // Two empty entries are equal, so a comparison alone would accept them. Unlike registration,
    // no minimum of six applies here: "abc" passes below.
    EXPECT_EQ(CheckNewPassword("", ""), kNewPasswordEmptyText);
    EXPECT_EQ(CheckNewPassword("abc", "abd"), kNewPasswordMismatchText);
    EXPECT_EQ(CheckNewPassword("abc", "abc"), "");
}

TEST(AccountRules, RegistrationResultTexts) {
    // A nonzero result is the new account's id and is written into the text, while 0 selects the
    // failure message.
    EXPECT_EQ(
        RegistrationResultText(4321),
        "\n    注册成功！恭喜您成为免费会员。\n\n    账号：4321\n\n    请务必记住您的账号和密码。");
    EXPECT_EQ(RegistrationResultText(0), "注册失败！\n可能是服务器忙，请稍后再申请！");
}

TEST(AccountRules, CheckBoxRules) {
    std::vector<std::string> asked;
    auto answer = [&](bool yes) {
        // The returned callback outlives the call that made it, so it copies yes but refers to
        // asked, which lives for the whole test.
        return [&asked, yes](const std::string& q) {
            asked.push_back(q);
            return yes;
        };
    };
    struct Case {
        bool autoBox;  // the click was on 1135 (else 1134)
        // Holds the remember box first, then the automatic login box, as they stand once the click
        // has toggled one. The first row, {false, true}, is thus a fresh tick on automatic login,
        // and Yes turns it into {true, true}.
        LoginChecks afterClick;
        bool yes;
        LoginChecks expect;
        // Null means no question may be asked; the yes value in such a row is then never used.
        const char* question;
    } cases[] = {
        // Ticking 自动登录: Yes ticks both, No unticks it.
        {true, {false, true}, true, {true, true}, kAutoLoginQuestion},
        {true, {false, true}, false, {false, false}, kAutoLoginQuestion},
        // Unticking 自动登录 asks nothing.
        {true, {true, false}, true, {true, false}, nullptr},
        // Ticking 记住密码: No unticks it.
        {false, {true, false}, true, {true, false}, kRememberQuestion},
        {false, {true, false}, false, {false, false}, kRememberQuestion},
        // Unticking 记住密码 also unticks 自动登录, without a question.
        {false, {false, true}, true, {false, false}, nullptr},
    };
    for (const auto& c : cases) {
        asked.clear();
        LoginChecks got = c.autoBox ? AutoLoginClicked(c.afterClick, answer(c.yes))
                                    : RememberClicked(c.afterClick, answer(c.yes));
        EXPECT_EQ(got.remember, c.expect.remember);
        EXPECT_EQ(got.autoLogin, c.expect.autoLogin);
        if (c.question) {
            // Comparing the whole list also fails if the question is asked twice.
            EXPECT_EQ(asked, std::vector<std::string>{c.question});
        } else {
            EXPECT_TRUE(asked.empty());
        }
    }
}

TEST(AccountRules, RememberedPasswordIsEncipheredUnderTheKey) {
    const std::string key = "PYRMOTAB";
    const std::string pw = Gbk::FromUtf8("abc密码123");
    std::string stored = PasswordToStore(true, pw, key);
    std::string expect;
    // The expected text comes from calling the cipher directly, which ties the stored form to this
    // key and to the GBK bytes of the password.
    Encode(key, pw, &expect);
    EXPECT_EQ(stored, expect);
    // The comparison above would still hold if the cipher returned its input unchanged; this line
    // would not.
    EXPECT_EQ(stored.find("abc"), std::string::npos);
    EXPECT_EQ(PasswordToShow(true, stored, key), pw);
    // Remembering off: nothing stored, nothing shown even when the file holds a text.
    EXPECT_EQ(PasswordToStore(false, pw, key), "");
    // A real stored text is passed in, so the empty result must come from the switch and not from
    // empty input.
    EXPECT_EQ(PasswordToShow(false, stored, key), "");
}

TEST(AccountRules, GbkCutKeepsWholeCharacters) {
    std::string gbk = Gbk::FromUtf8("ab中文");  // 2 + 2 * 2 bytes
    EXPECT_EQ(CutGbk(gbk, 6), gbk);
    // The fifth byte is the first half of the last character, so the cut falls back to 4 bytes. In
    // the same way, a limit of 3 below leaves only the two letters.
    EXPECT_EQ(CutGbk(gbk, 5), Gbk::FromUtf8("ab中"));
    EXPECT_EQ(CutGbk(gbk, 3), "ab");
    EXPECT_EQ(CutGbk(gbk, 0), "");
}

TEST(AccountRules, PasswordRequestCarriesOnlyIdAndPassword) {
    // Fields beyond the id and password are filled in so that copying them along would show up.
    UserInfo own;
    own.userId = 77;
    own.nickname = "nick";
    own.password = "secret";
    own.age = 30;
    own.province = 3;
    own.introduction = "hi";
    own.adminRoom = -1;
    UserInfo request = PasswordChangeRequest(own);
    UserInfo expect;
    expect.userId = 77;
    expect.password = "secret";
    // Comparing the packed bytes covers the whole packed record, including fields this test does
    // not name.
    EXPECT_EQ(request.Packed(), expect.Packed());
}
