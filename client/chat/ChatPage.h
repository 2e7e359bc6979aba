#pragma once

#include <QFile>
#include <memory>
#include <string>
#include <string_view>

// The HTML file behind one chat pane, rewritten whole on every append. The body is kept in UTF-8;
// the file is written in GBK. Not thread-safe: the owner serialises its use.
class ChatPage {
public:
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
    // Appends `html` ("\n" becomes "<br><br>") and rewrites the file.
    void Append(const std::string& html);
    // Cuts the line holding `token` out of the body and rewrites the file.
    void RemoveLine(const std::string& token);
    // Empties the body (the file is rewritten on the next append).
    void ClearBody() { body_.clear(); }

    const std::string& Path() const { return path_; }
    const std::string& Background() const { return background_; }
    const std::string& Body() const { return body_; }
    bool IsOpen() const { return open_; }

    // The whole file as written, UTF-8 (tests compare it).
    std::string Document() const;

private:
    void Rewrite();

    std::unique_ptr<QFile> file_;
    std::string path_;
    std::string background_;
    std::string body_;
    bool open_ = false;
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
