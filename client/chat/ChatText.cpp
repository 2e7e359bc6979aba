/*
 * Turns editor HTML into wire text; picture paths shrink before the cut, so they use less of the
 * limit.
 */
#include "client/chat/ChatText.h"

#include "client/chat/ChatPage.h"
#include "client/session/AccountRules.h"
#include "common/Gbk.h"

std::string WireChatText(const std::string& bodyUtf8) {
    return CutGbk(Gbk::FromUtf8(PortableImageRefs(bodyUtf8)), kChatTextLimit);
}
