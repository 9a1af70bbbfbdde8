// Every value that differs between the Windows build and this Linux build stands here, so that a
// port to another system replaces this table and the small files beside it.
#pragma once

namespace talvora::platform {

// Identifier of the application: names its per-user folders.
inline constexpr const char kBundleIdentifier[] = "com.brasko.talvora";

// The program's name to the window system, whatever its file is called: its windows' class is
// then "Talvora", which the desktop entry's StartupWMClass names.
inline constexpr const char kProgramName[] = "talvora";

// The folder that get_exe_dir answers when the program's own folder cannot be found.
inline constexpr const char kFallbackProgramFolder[] = "/opt/talvora";

// The program that the shell-command scope's one entry, "cmd", starts: the system's command
// interpreter, as the Windows build starts its own.
inline constexpr const char kShellCommandProgram[] = "/bin/sh";

// Folder of the per-user configuration file, below the roaming folder (or $APPDATA).
inline constexpr const char kUserConfigFolderName[] = "Pelmora";

// Name of the key file that protects the login token at rest, in the private data folder.
inline constexpr const char kTokenKeyFileName[] = "token.key";

// The update manifest's key for packages of this build.
#if defined(__x86_64__)
inline constexpr const char kUpdatePlatform[] = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr const char kUpdatePlatform[] = "linux-aarch64";
#else
#error "no update platform name for this processor"
#endif

}  // namespace talvora::platform
