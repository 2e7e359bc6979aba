/*
 * Keeps a chat page as UTF-8 HTML in memory and mirrors it to a GBK file. Append normally
 * overwrites just the closing tags at the end of the file with the new line and fresh closing
 * tags. Changes to earlier text or the background clear current_, which makes the next Append
 * write the whole page. The free functions translate picture paths between a portable '#' form and
 * the local program folder.
 */
#include "client/chat/ChatPage.h"

#include <QFileInfo>

#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"

const char* const kChatPageHeader =
    "<html><head>  \n \t\t<META http-equiv=Content-Type content=\"text/html; charset=gb2312\"> \n "
    "\t\t<META http-equiv=content-language content=gb2312> \n \t\t<STYLE type=text/css> \n "
    "\t\tBODY {FONT-SIZE: 12px; FONT-FAMILY: 宋体} \n \t\tA {COLOR: #00f; TEXT-DECORATION: "
    "underline} \n \t\tA:hover {COLOR: #f00  } \n \t\t</STYLE> \n \t\t<SCRIPT "
    "ID=clientEventHandlersJS LANGUAGE=javascript>  \n \t\tfunction document_oncontextmenu() { \n "
    "\t\t\tevent.returnValue =false; \n \t\t\treturn false; \n \t\t} \t\t</SCRIPT> \n \t\t<SCRIPT "
    "LANGUAGE=javascript FOR=document EVENT=oncontextmenu> \n \t\tdocument_oncontextmenu() \n "
    "\t\t</SCRIPT> \n \t\t<title></title> \n \t\t</head>";

namespace {

const char* const kPageEnd = "<a name=last></body></html>";
const std::string_view kLineEnd = "<br><br>";
const char* const kDefaultBackground = "bkBigImg.jpg";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

size_t CountLines(std::string_view text) {
    size_t n = 0;
    for (size_t at = text.find(kLineEnd); at != std::string_view::npos;
         at = text.find(kLineEnd, at + kLineEnd.size()))
        ++n;
    return n;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "src=\"C:\x/face/img/3.gif\"" -> "src=\"#face/img/3.gif\"". Only a span inside one tag is
// replaced: a quote behind a '>' belongs to an earlier tag, not to this path.
void MakePortable(std::string& html, std::string_view backslashed, std::string_view marker) {
    // Backslashed folders are normalised first, so the loop has a single marker to look for.
    ReplaceAll(html, backslashed, marker);
    for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
        size_t quote = html.rfind('"', at);
        if (quote == std::string::npos) continue;
        std::string_view span(html.data() + quote + 1, at - quote - 1);
        if (span.find_first_of("<>") != std::string_view::npos) continue;
        // The count at - quote takes in the marker's own leading slash, which gives "#face/img/"
        // and not "#/face/img/". The result no longer contains the marker, so a second run leaves
        // it alone.
        html.replace(quote + 1, at - quote, "#");
        at = quote + 1;
    }
}

}  // namespace

ChatPage::ChatPage() = default;
ChatPage::~ChatPage() { Close(); }

bool ChatPage::Open(const std::string& path) {
    Close();
    // The path is kept even if opening fails, so that Append can try again. Opening truncates the
    // file but writes nothing; the page arrives with the next Append.
    path_ = path;
    file_ = std::make_unique<QFile>(QString::fromStdString(path));
    open_ = file_->open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (!open_) file_.reset();
    current_ = false;
    return open_;
}

void ChatPage::Close() {
    if (file_) file_->close();
    file_.reset();
    open_ = false;
    current_ = false;
}

void ChatPage::ClearBody() {
    body_.clear();
    lines_ = 0;
    current_ = false;
}

void ChatPage::SetBackground(const std::string& name) {
    current_ = false;
    background_ = name;
    // The picture is looked up beside the page file, so path_ must be set by Open before this
    // check means anything.
    QFile probe(QString::fromStdString(FolderOf(path_) + "img/" + name));
    if (name.empty() || !probe.open(QIODevice::ReadOnly)) background_ = kDefaultBackground;
}

// The result is still UTF-8 although its header declares gb2312; Rewrite converts it on the way to
// the file.
std::string ChatPage::Document() const {
    std::string doc = kChatPageHeader;
    if (!background_.empty())
        doc += "<body background='img/" + background_ + "' bgProperties=fixed>";
    else
        doc += "<body bgProperties=fixed>";
    doc += body_;
    doc += kPageEnd;
    return doc;
}

std::string ChatPage::PageLine(const std::string& html) {
    std::string line = html;
    ReplaceAll(line, "\n", kLineEnd);
    return line;
}

void ChatPage::Append(const std::string& html) {
    const std::string line = PageLine(html);
    body_ += line;
    lines_ += CountLines(line);
    // The extra quarter keeps the cut, and the full rewrite it forces, from happening on every
    // line. If kMaxLines were 400, the cut would come at 501 lines and leave 400.
    if (lines_ > kMaxLines + kMaxLines / 4) CutToNewest();
    if (!open_ && !path_.empty()) Open(path_);
    if (!open_) return;  // kept in the body; written with the next line that can open the file
    if (!current_) return Rewrite();
    // GBK is stateless: the line converted alone gives the bytes the whole page would.
    const qint64 endLength = qint64(std::char_traits<char>::length(kPageEnd));
    std::string bytes = Gbk::FromUtf8(line) + kPageEnd;
    // The write starts where the old closing tags begin. The new bytes end with the same tags, so
    // the file never gets shorter here and needs no resize.
    if (!WriteAt(written_ - endLength, bytes)) return Rewrite();
    written_ += qint64(bytes.size()) - endLength;
}

void ChatPage::CutToNewest() {
    // The caller must ensure that lines_ is above kMaxLines, because the unsigned subtraction
    // would wrap otherwise.
    size_t drop = lines_ - kMaxLines, at = 0;
    for (size_t k = 0; k < drop; ++k) {
        size_t end = body_.find(kLineEnd, at);
        if (end == std::string::npos) break;
        at = end + kLineEnd.size();
    }
    body_.erase(0, at);
    lines_ = CountLines(body_);
    current_ = false;
}

bool ChatPage::WriteAt(qint64 at, const std::string& bytes) {
    if (!file_->seek(at) ||
        file_->write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return false;
    return file_->flush();
}

void ChatPage::Rewrite() {
    current_ = false;
    std::string bytes = Gbk::FromUtf8(Document());
    if (!WriteAt(0, bytes)) return;
    // A page shorter than the previous one would leave the old tail behind its closing tags, so
    // the file is cut to the new size.
    file_->resize(qint64(bytes.size()));
    file_->flush();
    written_ = qint64(bytes.size());
    // Set only after the write succeeded; until then each Append tries the whole page again.
    current_ = true;
}

void ChatPage::RemoveLine(const std::string& token) {
    if (token.empty() || body_.find(token) == std::string::npos) return;
    std::string text = body_;
    // PageLine leaves no raw newline in the body, so "<br>" can become "\n" and back without loss.
    // Only the first match is removed, and token must not contain "<br>" itself.
    ReplaceAll(text, "<br>", "\n");
    size_t at = text.find(token);
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    text.erase(begin, end - begin);
    ReplaceAll(text, "\n", "<br>");
    body_ = text;
    lines_ = CountLines(body_);
    current_ = false;
    // An empty line adds nothing to the body, but with current_ cleared it makes Append write the
    // shortened page.
    Append("");
}

std::string FaceImageFolder() {
    return JoinPath(AppConfig::Instance().ProfileFolder(), "face/img") + "/";
}

std::string FlowerImageFolder() {
    return JoinPath(AppConfig::Instance().ProfileFolder(), "flower/img") + "/";
}

std::string LocalImageRefs(std::string html, std::string_view programFolder) {
    std::string faces = JoinPath(programFolder, "face/img") + "/";
    std::string flowers = JoinPath(programFolder, "flower/img") + "/";
    ReplaceAll(html, "#face/img/", faces);
    // The smileys get the full local path directly. PortableImageRefs later turns such a picture
    // into "#face/img/15.gif", not back into ":)".
    std::string smile = "<img src=\"" + faces + "15.gif\">";
    std::string sad = "<img src=\"" + faces + "16.gif\">";
    ReplaceAll(html, ":)", smile);
    ReplaceAll(html, "：）", smile);
    ReplaceAll(html, ":(", sad);
    ReplaceAll(html, "：（", sad);
    ReplaceAll(html, "#flower/img/", flowers);
    return html;
}

std::string PortableImageRefs(std::string html) {
    MakePortable(html, "\\face\\img\\", "/face/img/");
    MakePortable(html, "\\flower\\img\\", "/flower/img/");
    return html;
}

std::string CinemaFileName(const std::string& cinemaName) {
    std::string out = cinemaName;
    // The cast matters where char is signed: bytes of multibyte characters would be negative and
    // count as control characters. Distinct names can meet, as "a/b" and "a_b" both give "a_b".
    for (char& c : out)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return out;
}
