/*
 * Applies the rules of the account windows to plain strings and check-box states, with no widgets
 * involved. The check functions return the message to show, or an empty text when the input
 * passes, so callers test the result with empty(). Limits count GBK bytes although the input is
 * UTF-8. Questions reach the user through the caller's AskYesNo.
 */
#include "client/session/AccountRules.h"

#include "cipher/Quillet.h"
#include "client/platform/QtGbk.h"
#include "protocol/WireRecords.h"

std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    // "  12 " gives first 2 and last 3, so two characters are kept.
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

int GbkLength(const std::string& utf8) { return static_cast<int>(Gbk::FromUtf8(utf8).size()); }

std::string CutGbk(const std::string& gbk, size_t maxBytes) {
    size_t end = 0;
    while (end < gbk.size()) {
        // A byte from 0x81 up leads a two-byte character. With maxBytes 3, two such characters
        // stop at 2, because 2 + 2 exceeds 3. A lead byte without its second byte at the end is
        // dropped.
        size_t step = static_cast<unsigned char>(gbk[end]) >= 0x81 ? 2 : 1;
        if (end + step > maxBytes || end + step > gbk.size()) break;
        end += step;
    }
    return gbk.substr(0, end);
}

std::string CheckLoginAccount(const std::string& account, int* userId) {
    if (account.empty()) return kAccountEmptyText;
    long value = 0;
    for (char c : account) {
        if (c < '0' || c > '9') return kAccountWrongText;
        value = value * 10 + (c - '0');
        // Tested after each digit, so a long digit string is refused before value can overflow: it
        // never passes 327679.
        if (value > INT16_MAX) return kAccountWrongText;
    }
    *userId = static_cast<int>(value);
    return {};
}

std::string CheckRegistration(const std::string& nickname, const std::string& password,
                              const std::string& again) {
    if (TrimBlanks(nickname).empty()) return kNicknameEmptyText;
    int length = GbkLength(password);
    if (length < kPasswordMin || length > kPasswordMax) return kPasswordLengthText;
    if (password != again) return kPasswordMismatchText;
    return {};
}

std::string CheckNewPassword(const std::string& password, const std::string& again) {
    // Tested first, since two empty boxes would otherwise pass as equal.
    if (password.empty()) return kNewPasswordEmptyText;
    if (password != again) return kNewPasswordMismatchText;
    return {};
}

std::string RegistrationResultText(int userId) {
    if (userId <= 0) return kRegisterFailedText;
    return "\n    注册成功！恭喜您成为免费会员。\n\n    账号：" + std::to_string(userId) +
           "\n\n    请务必记住您的账号和密码。";
}

LoginChecks RememberClicked(LoginChecks state, const AskYesNo& ask) {
    if (state.remember) {
        if (!ask(kRememberQuestion)) state.remember = false;
    }
    // Without a remembered password there is nothing to log in with automatically.
    if (!state.remember) state.autoLogin = false;
    return state;
}

LoginChecks AutoLoginClicked(LoginChecks state, const AskYesNo& ask) {
    if (!state.autoLogin) return state;
    // Yes ticks remember without asking kRememberQuestion; No leaves remember as it was.
    if (ask(kAutoLoginQuestion)) {
        state.remember = true;
    } else {
        state.autoLogin = false;
    }
    return state;
}

std::string PasswordToStore(bool remember, const std::string& password, const std::string& key) {
    if (!remember) return {};
    std::string out;
    Encode(key, password, &out);
    return out;
}

std::string PasswordToShow(bool remember, const std::string& stored, const std::string& key) {
    if (!remember || stored.empty()) return {};
    std::string out;
    Decode(key, stored, &out);
    return out;
}

UserInfo PasswordChangeRequest(const UserInfo& own) {
    UserInfo request;
    request.userId = own.userId;
    request.password = own.password;
    return request;
}
