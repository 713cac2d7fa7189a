// The writer of kind "multifile": one full log that gets every message, and
// beside it one file per selected level that gets only that level's messages.
// Each file is a complete file writer of its own, rotated and cleaned up alone.
#include <array>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "logs/file.h"
#include "logs/writers.h"

namespace logs {

namespace {

class multiFileLogWriter : public Logger {
 public:
  void Destroy() override {
    for (auto& w : writers_) {
      if (w) w->Destroy();
    }
  }

  void Flush() override {
    for (auto& w : writers_) {
      if (w) w->Flush();
    }
  }

  base::Error Init(const std::string& config) override {
    auto full = std::make_unique<fileLogWriter>();
    if (base::Error err = full->Init(config)) return err;

    // The full log has accepted the text, so reading "separate" can only go wrong
    // on its type: anything but a list selects no level, and an entry that is
    // not a text selects none.
    SeparateField sep;
    (void)base::DecodeJson(config, sep);
    if (sep.Separate.is_array()) {
      for (const auto& e : sep.Separate) Separate.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }

    // Every level file takes the full log's settings (unknown keys ride along),
    // with its own name and its own level number.
    nlohmann::json table;
    (void)base::DecodeJson(config, table);
    if (!table.is_object()) table = nlohmann::json::object();

    std::array<std::unique_ptr<fileLogWriter>, 8> levels;
    for (int i = 0; i < 8; ++i) {
      for (const auto& name : Separate) {
        // A level named twice still gets one file and one writer.
        if (name != levelNames[i] || levels[i]) continue;
        table["filename"] = full->fileNameOnly() + "." + std::string(levelNames[i]) + full->suffix();
        table["level"] = i;
        auto w = std::make_unique<fileLogWriter>();
        // On failure the writers made so far go with `levels` and `full`:
        // nothing of a refused configuration stays open.
        if (base::Error err = w->Init(base::EncodeJson(table))) return err;
        levels[i] = std::move(w);
      }
    }

    for (int i = 0; i < 8; ++i) writers_[i] = std::move(levels[i]);
    writers_[8] = std::move(full);
    fullLogWriter_ = writers_[8].get();
    return {};
  }

  base::Error WriteMsg(Time when, const std::string& msg, int level) override {
    if (fullLogWriter_) (void)fullLogWriter_->WriteMsg(when, msg, level);
    for (int i = 0; i < 8; ++i) {
      if (writers_[i] && writers_[i]->settings().Level == level) (void)writers_[i]->WriteMsg(when, msg, level);
    }
    return {};
  }

 private:
  struct SeparateField {
    nlohmann::json Separate;
    static constexpr std::string_view kTypeName = "multiFileLogWriter";
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("Separate", "separate", &SeparateField::Separate));
    }
  };

  // Entries 0 to 7: the file of that level, when it has one; entry 8: the full log.
  std::array<std::unique_ptr<fileLogWriter>, 9> writers_;
  fileLogWriter* fullLogWriter_ = nullptr;
  std::vector<std::string> Separate;
};

}  // namespace

std::unique_ptr<Logger> newFilesWriter() { return std::make_unique<multiFileLogWriter>(); }

}  // namespace logs
