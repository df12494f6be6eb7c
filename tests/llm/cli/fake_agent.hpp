#pragma once
// Fake command-line agents for tests: shell scripts in the temporary home's ".local/bin" that
// record what they were given under "$HOME/record/<n>/" (n counts the runs) and answer what the
// test left in "$HOME/answer/" (stdout, stderr, status, answer.txt for the "-o" file).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"

namespace vorbellix::testing {

inline std::filesystem::path install_script(const TempHome& home, const std::string& name, const std::string& body) {
  const auto path = write_text(home.root() / ".local/bin" / name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Records argv (one "[arg]" per line), the environment, standard input, the folder and its
// system.md, then answers. `before_answer` runs in between (shell text).
inline std::filesystem::path install_agent(const TempHome& home, const std::string& name,
                                           const std::string& before_answer = "") {
  const std::string body = R"SH(rec="$HOME/record"
mkdir -p "$rec"
n=0
while ! mkdir "$rec/$n" 2>/dev/null; do n=$((n+1)); done
r="$rec/$n"
for a in "$@"; do printf '[%s]\n' "$a" >> "$r/argv"; done
env > "$r/env"
cat > "$r/stdin"
pwd > "$r/cwd"
cp system.md "$r/system.md" 2>/dev/null
)SH" + before_answer + R"SH(
out=""
prev=""
for a in "$@"; do if [ "$prev" = "-o" ]; then out="$a"; fi; prev="$a"; done
if [ -n "$out" ] && [ -f "$HOME/answer/answer.txt" ]; then cp "$HOME/answer/answer.txt" "$out"; fi
[ -f "$HOME/answer/stdout" ] && cat "$HOME/answer/stdout"
[ -f "$HOME/answer/stderr" ] && cat "$HOME/answer/stderr" >&2
exit "$(cat "$HOME/answer/status" 2>/dev/null || echo 0)"
)SH";
  return install_script(home, name, body);
}

inline void answer_with(const TempHome& home, const std::string& out, const std::string& err = "", int status = 0) {
  write_text(home.root() / "answer/stdout", out);
  write_text(home.root() / "answer/stderr", err);
  write_text(home.root() / "answer/status", std::to_string(status));
}

inline std::filesystem::path record(const TempHome& home, int run = 0) { return home.root() / "record" / std::to_string(run); }

inline std::vector<std::string> recorded_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::string text = read_text(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace vorbellix::testing
