#pragma once

#include <functional>
#include <string>
#include <vector>

struct UserInfo;

// The rules of the login, registration, password and profile windows, kept apart from the widgets.
// Texts are UTF-8 as the windows show them; the account and password texts passed in are the
// boxes' texts in UTF-8 too.

// Message texts.
inline constexpr char kAccountEmptyText[] = "帐号不能空！";
inline constexpr char kAccountWrongText[] = "帐号错误！";
inline constexpr char kNicknameEmptyText[] = "昵称不能空！";
inline constexpr char kPasswordLengthText[] = "密码长度必须大于6位小于20位！";
inline constexpr char kPasswordMismatchText[] = "输入密码不匹配！";
inline constexpr char kNewPasswordEmptyText[] = "密码不能空！";
inline constexpr char kNewPasswordMismatchText[] = "密码不一致！";
inline constexpr char kProfileChangedText[] = "修改资料成功！";
inline constexpr char kProfileChangedCaption[] = "确认";
inline constexpr char kNotLoggedInText[] = "你还没有登录！";
inline constexpr char kRegisterFailedText[] = "注册失败！\n可能是服务器忙，请稍后再申请！";
inline constexpr char kAutoLoginQuestion[] =
    "您已经选择了自动登录功能，为了更好保证帐号的安全性，如果您的机器有多个人使用，\n"
    "系统不建议您使用该功能！是否确定使用自动登录？";
inline constexpr char kRememberQuestion[] =
    "您已经选择了记住密码，为了更好保证帐号的安全性，如果您的机器有多个人使用，\n"
    "系统不建议您使用该功能！是否确定记住密码？";
inline constexpr char kQuestionCaption[] = "确定";

// Limits of the input boxes and the record fields, in GBK bytes.
inline constexpr int kPasswordMin = 6;
inline constexpr int kPasswordMax = 20;
inline constexpr int kNicknameMax = 20;
inline constexpr int kIntroductionMax = 50;

// Blanks (space, tab, line breaks) cut from both ends, as the account and password boxes are read.
std::string TrimBlanks(const std::string& text);

// Length of a UTF-8 text in GBK bytes, the measure of every limit above.
int GbkLength(const std::string& utf8);

// GBK text cut to at most `maxBytes` bytes without splitting a double-byte character.
std::string CutGbk(const std::string& gbk, size_t maxBytes);

// The 登录 check of the trimmed account text. On success returns an empty text and sets *userId;
// otherwise returns the message to show. Leading zeros are fine ("007" is 7). A number that does
// not fit the 16-bit user id (above 32767) is refused as a wrong account.
std::string CheckLoginAccount(const std::string& account, int* userId);

// The 提交 checks of the registration window, in their order; empty when all pass.
std::string CheckRegistration(const std::string& nickname, const std::string& password,
                              const std::string& again);

// The 修改 checks of the password window; empty when both pass.
std::string CheckNewPassword(const std::string& password, const std::string& again);

// The result text of the registration window for the assigned user id (0: none assigned).
std::string RegistrationResultText(int userId);

// The two check boxes of the login window.
struct LoginChecks {
    bool remember = false;   // 1134 记住密码
    bool autoLogin = false;  // 1135 自动登录
};

// Asks a Yes/No question; true for Yes.
using AskYesNo = std::function<bool(const std::string& question)>;

// The state after the user clicked 1134; `state.remember` already holds the new tick.
// Ticking asks kRememberQuestion (No unticks it); unticking also unticks 1135.
LoginChecks RememberClicked(LoginChecks state, const AskYesNo& ask);
// The state after the user clicked 1135; `state.autoLogin` already holds the new tick.
// Ticking asks kAutoLoginQuestion: Yes ticks both boxes, No unticks 1135.
LoginChecks AutoLoginClicked(LoginChecks state, const AskYesNo& ask);

// The remembered password as stored: enciphered under `key` when remembering, else empty.
// `password` and the result are GBK bytes.
std::string PasswordToStore(bool remember, const std::string& password, const std::string& key);
// The password to put into the box when the file is read: deciphered when remembering.
std::string PasswordToShow(bool remember, const std::string& stored, const std::string& key);

// The request of the password window (message 1161): only the user id and the current password.
UserInfo PasswordChangeRequest(const UserInfo& own);
