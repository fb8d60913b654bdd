// Reading and rewriting the files of the settings folder.
//
// Every rewrite goes through WriteSettingsFile: remount read-write, write a
// temporary file beside the old one, fsync, rename it over, remount
// read-only. A crash, a power cut or a full disk leaves the old file whole,
// and only one write runs at a time in the whole process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace hfamp {

class Platform;

// Reads a text file line by line into a buffer of maxChars characters.
// Each line is stripped of one trailing LF, then one trailing CR. A line
// longer than maxChars is cut there; the rest of it up to its line feed
// is skipped (never read as a line of its own). Returns false when the
// file cannot be opened. The callback returns false to stop early.
bool ReadTextLines(const std::string& path, std::size_t maxChars,
                   const std::function<bool(std::string_view line)>& onLine);

// Same, for a file of the settings folder.
bool ReadSettingsLines(Platform& platform, std::string_view file, std::size_t maxChars,
                       const std::function<bool(std::string_view line)>& onLine);

// How a read went: a file that is not there (ENOENT) is Missing; one that
// is there but could not be opened (any other reason) or read to its end
// is Unreadable, and must not be replaced by what the reader made of it.
enum class ReadResult { Read, Missing, Unreadable };

// ReadTextLines with that verdict (the lines seen before a read error are
// still passed on).
ReadResult ReadTextFile(const std::string& path, std::size_t maxChars,
                        const std::function<bool(std::string_view line)>& onLine);
ReadResult ReadSettingsFile(Platform& platform, std::string_view file, std::size_t maxChars,
                            const std::function<bool(std::string_view line)>& onLine);

enum class WriteResult { Ok, RemountRwFailed, WriteFailed, RemountRoFailed };

// Replaces a settings file with `content` (mode applies to a new file).
// Logs "can't mount rw /opt/set/ error %d" (system log and error stream) /
// "can't mount ro /opt/set/ error %d" (system log) on remount failures; a
// failed remount read-write writes nothing.
WriteResult WriteSettingsFile(Platform& platform, std::string_view file, std::string_view content,
                              mode_t mode = 0644);

// Appends to a settings file between the two remounts (logs, not rewrites).
// A failed append leaves the file at its old length (no torn last line).
WriteResult AppendSettingsFile(Platform& platform, std::string_view file, std::string_view content);

// Deletes a settings file between the two remounts. A missing file is fine.
WriteResult RemoveSettingsFile(Platform& platform, std::string_view file);

// Runs `work` with the settings folder writable, under the process-wide
// settings-write lock. Returns false (and runs nothing) when the remount
// read-write fails.
bool WithSettingsWritable(Platform& platform, const std::function<void()>& work);

}  // namespace hfamp
