#pragma once

#include <cstddef>
#include <string>

// What every chat window sends: the quick replies and the wire form of the editor's text.

inline constexpr size_t kChatTextLimit = 200;  // bytes of GBK text on the wire

// The five quick replies, commands 108..112 in this order (UTF-8).
inline constexpr const char* kQuickReplies[] = {"Hi~ ^o^", "OK,没问题！", "我知道了，谢谢！",
                                                "现在忙，一会儿和您联系...",
                                                "那么晚了，还在加班，辛苦了！"};

// The editor's body HTML (UTF-8) as it goes on the wire: face and flower paths made portable,
// then GBK cut to its first kChatTextLimit bytes without splitting a character.
std::string WireChatText(const std::string& bodyUtf8);
