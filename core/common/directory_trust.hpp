// Who may change a directory (directory_trust.cpp): the rule a private
// directory's parent and every directory above it must pass, and the walk
// that checks it. Plain POSIX, as files.hpp: it compiles without the
// interpreter's headers.
//
// An outside library opens a whole path by name, so another user who may
// rename any directory on that path could put a link in its place between
// our checks and the library's open. A directory keeps other users out when
// it is owned by this user or root, writable by others only when sticky,
// and by its group only when sticky or when the group is the owner's own
// private group: a group of one user, the owner (the owner's primary group
// or listing the owner, and no other user's primary group or member; the
// set-up under which umask 002 is the default), and its access ACL gives
// write to no named user but the owner and no named group but one of the
// owner's alone (with an ACL the group bits are its mask, which bounds the named
// entries: only a directory whose mode shows group write has its ACL read).
// An ACL that cannot be read, or of a form the kernel never writes, counts
// as letting others in. A group's members are the users whose primary group
// it is and those any entry of that number in the group database lists. The
// group database is read once per group and process; a forked child reads
// it again.
#pragma once

#include "common/files.hpp"

#include <string>

namespace vl::files {

// Opens the directory at the real path `path` from "/" one name at a time,
// never following a link, and checks each directory on the way: `parent`
// receives it when all of them keep other users out, opened for reading
// when `readable` (to be listed for leftovers) and where we may, else only
// to reach entries through it. Needs the interpreter lock, held by the
// caller: the user database's listing is one shared position per process,
// which the lock keeps to one thread at a time.
bool open_trusted_not_following(const std::string& path, Fd& parent, bool readable);

// The same for a path that may pass through links: a link is followed only
// where this user or root made it (it then lies in a directory that keeps
// others out, checked before), and every directory the walk passes, the
// targets' included, must keep other users out. So whatever later opens a
// name by that whole path reaches the same directory, unless this user or
// root changes the way. `real` receives the path of the directory reached,
// without links.
bool open_trusted_following_own_links(const std::string& path, Fd& reached, std::string& real, bool readable);

// Whether no other user can put an entry into the directory open as `dir`
// that a later open of a name there (one that creates the file, or follows
// a link) would reach instead of a file of ours: only its owner (this user
// or root) may add entries to it, or it is sticky and everyone may write it
// where the kernel neither follows another user's link there nor opens
// another user's file there to create one (fs.protected_symlinks and
// fs.protected_regular). For a file that a library writes by name in a
// directory others may write: the layout library moves the file aside and
// makes it anew by name, and its name is free in between.
bool admits_no_entries_of_others(int dir);

}  // namespace vl::files
