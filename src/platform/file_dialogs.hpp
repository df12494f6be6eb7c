#pragma once
// Open and save dialogs. The Linux implementation shows GTK dialogs on the main thread; the
// headless one answers from a script that tests fill, and records what was asked.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorbellix::platform {

struct FileFilter {
  std::string name;                     // "JSON"
  std::vector<std::string> extensions;  // {"json"}
};

struct OpenRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool folder = false;  // chooses one folder instead of files
};

struct SaveRequest {
  std::string title;
  std::string default_name;  // file name offered in the dialog
  std::vector<FileFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen files; empty when the user cancelled.
  virtual std::vector<std::filesystem::path> pick_open(const OpenRequest& req) = 0;
  // The chosen path; nullopt when the user cancelled.
  virtual std::optional<std::filesystem::path> pick_save(const SaveRequest& req) = 0;
};

namespace headless {

// Answers each dialog with the next scripted answer (a cancel when the script is empty).
class ScriptedFileDialogs final : public FileDialogs {
 public:
  void answer_open(std::vector<std::filesystem::path> paths) {
    std::lock_guard<std::mutex> l(m_);
    opens_.push_back(std::move(paths));
  }
  void answer_save(std::optional<std::filesystem::path> path) {
    std::lock_guard<std::mutex> l(m_);
    saves_.push_back(std::move(path));
  }
  std::vector<std::filesystem::path> pick_open(const OpenRequest& req) override {
    std::lock_guard<std::mutex> l(m_);
    open_requests.push_back(req);
    if (opens_.empty()) return {};
    auto a = std::move(opens_.front());
    opens_.pop_front();
    return a;
  }
  std::optional<std::filesystem::path> pick_save(const SaveRequest& req) override {
    std::lock_guard<std::mutex> l(m_);
    save_requests.push_back(req);
    if (saves_.empty()) return std::nullopt;
    auto a = std::move(saves_.front());
    saves_.pop_front();
    return a;
  }
  std::vector<OpenRequest> open_requests;
  std::vector<SaveRequest> save_requests;

 private:
  std::mutex m_;
  std::deque<std::vector<std::filesystem::path>> opens_;
  std::deque<std::optional<std::filesystem::path>> saves_;
};

}  // namespace headless
}  // namespace vorbellix::platform
