#pragma once
// The constructors of the seven writer kinds, entered in the table of writer
// kinds when the library starts (see registerWriterKinds in log.cpp). Each kind
// lives in its own file: conn.cpp, console.cpp, file.cpp, jianliao.cpp,
// multifile.cpp, slack.cpp, smtp.cpp.
#include <memory>

#include "logs/log.h"

namespace logs {

std::unique_ptr<Logger> NewConn();         // "conn": network writer
std::unique_ptr<Logger> NewConsole();      // "console": standard output
std::unique_ptr<Logger> newFileWriter();   // "file": rotating log file
std::unique_ptr<Logger> newJLWriter();     // "jianliao": chat webhook
std::unique_ptr<Logger> newFilesWriter();  // "multifile": full log plus one file per level
std::unique_ptr<Logger> newSLACKWriter();  // "slack": chat webhook
std::unique_ptr<Logger> newSMTPWriter();   // "smtp": mail

}  // namespace logs
