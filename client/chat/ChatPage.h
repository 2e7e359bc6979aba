#pragma once

#include <QFile>
#include <memory>
#include <string>
#include <string_view>

// The HTML file behind one chat pane. The body is kept in UTF-8; the file is written in GBK. A
// new line is written over the page's closing tags, so a burst of lines costs linear time; the
// whole file is rewritten only when the page changed otherwise or was cut to its newest lines.
// Not thread-safe: the owner serialises its use.
class ChatPage {
public:
    // The newest lines ("<br><br>" ends one) a page keeps; it is cut back to this when it has
    // grown a quarter past it, so the cut, which rewrites the file, is rare.
    static constexpr size_t kMaxLines = 3000;

    ChatPage();
    ~ChatPage();
    ChatPage(const ChatPage&) = delete;
    ChatPage& operator=(const ChatPage&) = delete;

    // Creates or truncates `path` for writing and keeps it open. False when it cannot be opened
    // (the path is remembered all the same, and later appends try again).
    bool Open(const std::string& path);
    void Close();
    // The picture under img/ beside the page; bkBigImg.jpg when `name` cannot be read there.
    void SetBackground(const std::string& name);
    // `html` as a line of the body: each "\n" becomes "<br><br>".
    static std::string PageLine(const std::string& html);
    // Appends PageLine(html) and brings the file up to date.
    void Append(const std::string& html);
    // Cuts the line holding `token` out of the body and rewrites the file.
    void RemoveLine(const std::string& token);
    // Empties the body (the file is rewritten on the next append).
    void ClearBody();
    // Lines in the body (counted by their "<br><br>" ends).
    size_t Lines() const { return lines_; }

    const std::string& Path() const { return path_; }
    const std::string& Background() const { return background_; }
    const std::string& Body() const { return body_; }
    bool IsOpen() const { return open_; }

    // The whole file as written, UTF-8 (tests compare it).
    std::string Document() const;

private:
    void Rewrite();
    bool WriteAt(qint64 at, const std::string& bytes);
    void CutToNewest();

    std::unique_ptr<QFile> file_;
    std::string path_;
    std::string background_;
    std::string body_;
    bool open_ = false;
    // The file holds Document() as it stands, `written_` bytes long: the next line can go over
    // the closing tags instead of rewriting everything.
    bool current_ = false;
    qint64 written_ = 0;
    size_t lines_ = 0;
};

// The page header, exactly as every chat page starts (UTF-8).
extern const char* const kChatPageHeader;

// ---- image references in chat text

// The program folder's face and flower picture folders, with a trailing '/'.
std::string FaceImageFolder();
std::string FlowerImageFolder();

// Before showing: "#face/img/" and "#flower/img/" point into `programFolder`, ":)" / "：）" become
// the 15.gif face, ":(" / "：（" the 16.gif face.
std::string LocalImageRefs(std::string html, std::string_view programFolder);
// Before sending: every face or flower path between a quote and "/face/img/" (or
// "/flower/img/") becomes "#", so the receiver finds the picture in its own folder.
std::string PortableImageRefs(std::string html);
// CutGbk (client/session/AccountRules.h) cuts the GBK text to its byte limit.

// A cinema name as part of a file name (Bk_<name>.HTM, Big_<name>.jpg): separators and control
// characters become '_', so a name from the server cannot leave the folder.
std::string CinemaFileName(const std::string& cinemaName);
