/*
 * Gives each object a fresh temporary folder as the current folder and, unless told otherwise, a
 * shell script at ./adb/adb that the suite steers through files there: listing holds what devices
 * prints, the presence of lingering makes devices outlast its output, and commands.log gathers one
 * line per call. The constructor leaves folder empty on any failure, which ready() reports and the
 * destructor takes as nothing to undo.
 */
#include "tests/support/fake_adb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

void write_bytes(const std::string& path, const std::string& bytes)
{
    // Truncating means an empty string empties the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

FakeAdb::FakeAdb(bool install_tool)
{
    char current[PATH_MAX];
    if (!getcwd(current, sizeof current))
        return;
    char pattern[] = "/tmp/quillvex-fake-adb-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    std::string made = pattern;
    // Both files exist before any call, so a listing never set prints nothing and commands() reads
    // an empty log.
    write_bytes(made + "/listing", "");
    write_bytes(made + "/commands.log", "");
    if (install_tool) {
        std::filesystem::create_directory(made + "/adb");
        // The folder name holds no quote (mkdtemp's letters and digits), so single quotes keep it whole.
        write_bytes(made + "/adb/adb",
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$0 $*\" >> '" + made + "/commands.log'\n"
                    "if [ \"$1\" = devices ]; then\n"
                    "  cat '" + made + "/listing'\n"
                    "  if [ -e '" + made + "/lingering' ]; then\n"
                    "    exec > /dev/null\n"
                    "    sleep 0.3\n"
                    "    printf '%s\\n' \"$0 $* ended\" >> '" + made + "/commands.log'\n"
                    "  fi\n"
                    "fi\n");
        chmod((made + "/adb/adb").c_str(), 0755);
    }
    // On failure the new folder is removed again, since the destructor cleans up only what folder
    // names.
    if (chdir(made.c_str()) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
        return;
    }
    previous_folder = current;
    folder = made;
}

FakeAdb::~FakeAdb()
{
    if (folder.empty())
        return;
    if (chdir(previous_folder.c_str()) != 0)
        return;  // never remove the folder we still stand in
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void FakeAdb::set_listing(const std::string& bytes)
{
    write_bytes(folder + "/listing", bytes);
}

void FakeAdb::set_lingering(bool lingering)
{
    std::error_code ignored;
    // The script tests for the file at each devices call, so a change holds from the next call on.
    if (lingering)
        write_bytes(folder + "/lingering", "");
    else
        std::filesystem::remove(folder + "/lingering", ignored);
}

std::vector<std::string> FakeAdb::commands() const
{
    std::vector<std::string> lines;
    std::ifstream in(folder + "/commands.log");
    // Lines ending in ended are appended by lingering calls after their output has closed, so they
    // can arrive after an earlier read.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void FakeAdb::clear_commands()
{
    write_bytes(folder + "/commands.log", "");
}
