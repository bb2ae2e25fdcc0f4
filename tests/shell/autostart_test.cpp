// The XDG autostart entry: Exec quoting that survives any program path, the entry's round trip, and
// the XDG base folders.
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/app_config.h"
#include "support/temp_dir.h"

namespace {

using zu::shell::XdgAutostart;

// Tests the XDG autostart support. quote_exec_argument encodes one path for an Exec line, and
// XdgAutostart writes, reads and removes the entry file for a program path and extra arguments in
// a given folder. default_app_data_dir and default_autostart_dir derive folders from environment
// variables, which EnvVar sets for each case and then restores. Entries are checked through the
// file on disk, through their text and through an outside validator.
TEST(ExecQuoting, Table) {
    // Each argument is wrapped in double quotes. A double quote, backquote or dollar first gets a
    // backslash, then every backslash is doubled for the entry's string escaping, and % becomes
    // %%. As a result a double quote ends up as two backslashes and the quote, and one backslash
    // ends up as four.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/zorbets-uploader", R"("/usr/bin/zorbets-uploader")"},
        {"/opt/My Apps/zu", R"("/opt/My Apps/zu")"},
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$b", R"("/a\\$b")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/zu", R"("/100%%/zu")"},
    };
    for (const auto& [arg, quoted] : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(zu::shell::quote_exec_argument(arg), quoted);
    }
}

// desktop-file-validate reads the Exec line the way session managers do; an entry it refuses may
// never start the program.
TEST(AutostartEntry, AwkwardProgramPathsStillMakeValidEntries) {
    zu::test::TempDir dir;
    for (const char* program : {"/usr/bin/zorbets-uploader", "/home/me/My Apps/zu \"beta\"/zorbets-uploader",
                                "/tmp/$HOME/`x`/a\\b/100%/zu"}) {
        SCOPED_TRACE(program);
        XdgAutostart autostart(dir / "autostart", zu::config::identity(), program, {});
        ASSERT_TRUE(autostart.enable());
        const std::string command = "desktop-file-validate '" + autostart.entry_path().string() + "' 2>&1";
        // An exit status of 0 means the validator accepted the written entry, and on failure the
        // entry text is printed so the rejected Exec line can be seen.
        EXPECT_EQ(std::system(command.c_str()), 0) << autostart.entry_text();
    }
}

TEST(AutostartEntry, RoundTripAndSwitchedOffEntries) {
    zu::test::TempDir dir;
    // The autostart folder lies two levels below the temporary folder, so enable has to create the
    // missing folders.
    XdgAutostart autostart(dir / "nested/autostart", zu::config::identity(), "/usr/bin/zorbets-uploader", {});
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.entry_path(), dir / "nested/autostart/com.kestravo.zorbets.uploader.desktop");
    EXPECT_EQ(autostart.is_enabled(), true);
    ASSERT_TRUE(autostart.enable());  // again: replaced whole, still one entry
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_NE(autostart.entry_text().find("Exec=\"/usr/bin/zorbets-uploader\"\n"), std::string::npos);
    EXPECT_NE(autostart.entry_text().find("Name=Zorbets Uploader\n"), std::string::npos);

    // A desktop that switches an entry off edits it rather than removing it.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(off);
        // Overwriting the entry with a switched-off entry makes is_enabled false even though the
        // file still exists.
        zu::test::write_file(autostart.entry_path(),
                             "[Desktop Entry]\nType=Application\n" + std::string(off) + "\n");
        EXPECT_EQ(autostart.is_enabled(), false);
    }
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
    // disable also succeeds when there is no entry left to remove.
    EXPECT_TRUE(autostart.disable());
}

TEST(AutostartEntry, ExtraArgumentsAreQuotedEach) {
    // The folder is never written here, because entry_text builds the text without calling enable.
    XdgAutostart autostart("/tmp/unused", zu::config::identity(), "/usr/bin/zu", {"--minimised", "a b"});
    EXPECT_NE(autostart.entry_text().find("Exec=\"/usr/bin/zu\" \"--minimised\" \"a b\"\n"),
              std::string::npos);
}

TEST(AutostartEntry, UnwritableFolderIsAnError) {
    zu::test::TempDir dir;
    // A plain file standing where a folder should be makes creating the autostart folder fail, and
    // the error names that path.
    zu::test::write_file(dir / "file", "x");
    XdgAutostart autostart(dir / "file/autostart", zu::config::identity(), "/usr/bin/zu", {});
    const auto done = autostart.enable();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("file/autostart"), std::string::npos);
}

// Sets one environment variable for a scope, or removes it when the value is null. On destruction
// it puts back the earlier value, or removes the variable again if it had none. name_ points to
// the caller's string, so that string must outlive the object.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// XDG_DATA_HOME counts only when it is an absolute path. When it is unset, empty or relative the
// folder falls back to HOME/.local/share, and with neither variable there is no result. The
// identifier becomes the last folder.
TEST(XdgFolders, AbsoluteVariablesOnlyElseHome) {
    struct Case {
        const char* xdg_data;
        const char* home;
        std::optional<std::string> expected;
    } cases[] = {
        {"/data", "/home/me", "/data/com.kestravo.zorbets.uploader"},
        {nullptr, "/home/me", "/home/me/.local/share/com.kestravo.zorbets.uploader"},
        {"relative/path", "/home/me", "/home/me/.local/share/com.kestravo.zorbets.uploader"},
        {"", "/home/me", "/home/me/.local/share/com.kestravo.zorbets.uploader"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_data ? c.xdg_data : "(unset)");
        // Both objects are destroyed at the end of each pass, so every case starts from the
        // variables as they were before the loop.
        EnvVar data("XDG_DATA_HOME", c.xdg_data);
        EnvVar home("HOME", c.home);
        const auto dir = zu::shell::default_app_data_dir("com.kestravo.zorbets.uploader");
        if (c.expected) {
            ASSERT_TRUE(dir);
            EXPECT_EQ(dir->string(), *c.expected);
        } else {
            EXPECT_FALSE(dir);
        }
    }
    // The autostart folder is XDG_CONFIG_HOME with autostart appended.
    EnvVar config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(zu::shell::default_autostart_dir()->string(), "/cfg/autostart");
}

}  // namespace
