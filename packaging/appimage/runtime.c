/* The AppImage's runtime: the ELF program at the head of the .AppImage file.
 * The SquashFS image of the AppDir follows it, starting where the ELF file
 * ends (the end of the section header table). The runtime makes the AppDir
 * visible, either mounted read-only through FUSE or unpacked into a temporary
 * directory, runs its AppRun with the same arguments, waits for it and
 * removes the AppDir again (a lazy unmount or a deletion), then ends with the
 * program's exit status.
 *
 * Built statically from Debian's libsquashfuse_ll, libfuse3 and compression
 * libraries, so it runs on any x86-64 Linux; only mounting needs the host's
 * FUSE (/dev/fuse, and fusermount3 for a user other than root).
 */
#define _GNU_SOURCE

#include <squashfuse/ll.h>

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define RUNTIME_VERSION "1"

static const char *self_name = "AppImage";

static void complain(const char *what, const char *detail) {
  if (detail != NULL) {
    fprintf(stderr, "%s: %s: %s\n", self_name, what, detail);
  } else {
    fprintf(stderr, "%s: %s\n", self_name, what);
  }
}

/* --- where the image starts */

/* The end of the ELF file `path`: its section header table is the last thing
 * in it. -1 when the file is no 64-bit little-endian ELF file. */
static off_t elf_end(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf64_Ehdr header;
  ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return -1;
  }
  return (off_t)(header.e_shoff + (Elf64_Off)header.e_shnum * header.e_shentsize);
}

/* --- unpacking */

typedef struct {
  sqfs fs;
  int fd;
} image;

static int image_open(image *img, const char *path, off_t offset) {
  img->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (img->fd < 0) {
    complain(path, strerror(errno));
    return -1;
  }
  if (sqfs_init(&img->fs, img->fd, (size_t)offset) != SQFS_OK) {
    complain("no SquashFS image at the end of", path);
    close(img->fd);
    return -1;
  }
  return 0;
}

static void image_close(image *img) {
  sqfs_destroy(&img->fs);
  close(img->fd);
}

/* The directory that holds `inner` (a path inside the image, its own last
 * part excluded), opened below `root` one part at a time without following
 * a link anywhere, so nothing an earlier entry left (a link named like a
 * directory, say) leads outside `root`. Missing directories are made when
 * `make_missing`. -1 with errno set. */
static int open_parent(int root, const char *inner, int make_missing) {
  int dir = dup(root);
  if (dir < 0) return -1;
  const char *part = inner;
  for (const char *slash = strchr(part, '/'); slash != NULL; slash = strchr(part, '/')) {
    char name[SQUASHFS_NAME_LEN + 1];
    size_t length = (size_t)(slash - part);
    if (length == 0 || length > SQUASHFS_NAME_LEN) {
      close(dir);
      errno = EINVAL;
      return -1;
    }
    memcpy(name, part, length);
    name[length] = '\0';
    if (make_missing && mkdirat(dir, name, 0755) != 0 && errno != EEXIST) {
      int error = errno;
      close(dir);
      errno = error;
      return -1;
    }
    int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(dir);
    if (next < 0) {
      errno = error;
      return -1;
    }
    dir = next;
    part = slash + 1;
  }
  return dir;
}

/* The last part of `inner`. */
static const char *last_part(const char *inner) {
  const char *slash = strrchr(inner, '/');
  return slash ? slash + 1 : inner;
}

/* Writes the file `name` in `dir` anew: whatever else had that name (a link,
 * say) is removed first, and the new one is created exclusively. */
static int copy_file(image *img, sqfs_inode *inode, int dir, const char *name, mode_t mode) {
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
  int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return -1;
  static char buffer[1 << 17];
  sqfs_off_t position = 0;
  const sqfs_off_t total = (sqfs_off_t)inode->xtra.reg.file_size;
  while (position < total) {
    sqfs_off_t size = total - position;
    if (size > (sqfs_off_t)sizeof buffer) size = sizeof buffer;
    if (sqfs_read_range(&img->fs, inode, position, &size, buffer) != SQFS_OK || size <= 0) {
      errno = EIO;
      close(out);
      return -1;
    }
    for (sqfs_off_t done = 0; done < size;) {
      ssize_t n = write(out, buffer + done, (size_t)(size - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        close(out);
        return -1;
      }
      done += n;
    }
    position += size;
  }
  if (fchmod(out, mode) != 0) {
    close(out);
    return -1;
  }
  return close(out);
}

/* A directory whose permission bits are set once everything inside it is
 * written, so a read-only one can still be filled. */
typedef struct {
  char *inner; /* its path inside the image */
  mode_t mode;
} pending_dir;

/* Whether `name`, one entry's name of `size` bytes, names a file inside its
 * directory: not empty, no slash, no NUL, not "." or "..". */
static int plain_name(const char *name, size_t size) {
  return size > 0 && memchr(name, '/', size) == NULL && memchr(name, '\0', size) == NULL &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* Sets the permission bits of the directory `inner` below `root`, reached
 * without following a link (fchmod on the directory opened with O_NOFOLLOW). */
static int set_dir_mode(int root, const char *inner, mode_t mode) {
  int parent = open_parent(root, inner, 0);
  if (parent < 0) return -1;
  int dir = openat(parent, last_part(inner), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  close(parent);
  if (dir < 0) {
    errno = error;
    return -1;
  }
  int result = fchmod(dir, mode);
  error = errno;
  close(dir);
  errno = error;
  return result;
}

/* Unpacks the image into `root` (which exists): every entry, or with a
 * pattern only the entries whose path inside the image matches it (with the
 * directories above them). Regular files, directories and symbolic links keep
 * their permission bits; other kinds of file are skipped. An entry whose name
 * could lead elsewhere (a slash, "." or "..") fails the extraction, and every
 * path is walked below `root` without following links, so nothing is written
 * outside it whatever the image holds. */
static int extract(image *img, const char *root, const char *pattern, int verbose) {
  int root_fd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    complain(root, strerror(errno));
    return -1;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &img->fs, sqfs_inode_root(&img->fs)) != SQFS_OK) {
    complain("cannot read the image's root directory", NULL);
    close(root_fd);
    return -1;
  }
  pending_dir *dirs = NULL;
  size_t dir_count = 0;
  int failed = 0;
  sqfs_err err = SQFS_OK;
  while (!failed && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    const char *inner = trv.path;
    const char *name = sqfs_dentry_name(&trv.entry);
    if (name == NULL || !plain_name(name, sqfs_dentry_name_size(&trv.entry))) {
      complain("refusing an entry named", name != NULL ? name : "");
      failed = 1;
      break;
    }
    if (pattern != NULL && fnmatch(pattern, inner, 0) != 0) continue;

    sqfs_inode inode;
    if (sqfs_inode_get(&img->fs, &inode, trv.entry.inode) != SQFS_OK) {
      complain("unreadable entry", inner);
      failed = 1;
      break;
    }
    char *target = NULL;
    if (asprintf(&target, "%s/%s", root, inner) < 0) {
      failed = 1;
      break;
    }
    const mode_t mode = inode.base.mode & 07777;
    if (verbose) printf("%s\n", target);
    int parent = open_parent(root_fd, inner, pattern != NULL);
    if (parent < 0) {
      complain(target, strerror(errno));
      failed = 1;
    } else {
      switch (inode.base.inode_type) {
        case SQUASHFS_DIR_TYPE:
        case SQUASHFS_LDIR_TYPE:
          if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            complain(target, strerror(errno));
            failed = 1;
          } else {
            pending_dir *grown = realloc(dirs, (dir_count + 1) * sizeof *dirs);
            char *copy = strdup(inner);
            if (grown == NULL || copy == NULL) {
              if (grown != NULL) dirs = grown;
              free(copy);
              failed = 1;
              break;
            }
            dirs = grown;
            dirs[dir_count].inner = copy;
            dirs[dir_count].mode = mode;
            dir_count++;
          }
          break;
        case SQUASHFS_REG_TYPE:
        case SQUASHFS_LREG_TYPE:
          if (copy_file(img, &inode, parent, name, mode) != 0) {
            complain(target, strerror(errno));
            failed = 1;
          }
          break;
        case SQUASHFS_SYMLINK_TYPE:
        case SQUASHFS_LSYMLINK_TYPE: {
          size_t size = 0;
          char *link = NULL;
          if (sqfs_readlink(&img->fs, &inode, NULL, &size) != SQFS_OK ||
              (link = malloc(size + 1)) == NULL ||
              sqfs_readlink(&img->fs, &inode, link, &(size_t){size + 1}) != SQFS_OK) {
            complain("unreadable link", inner);
            failed = 1;
          } else {
            if ((unlinkat(parent, name, 0) != 0 && errno != ENOENT) || symlinkat(link, parent, name) != 0) {
              complain(target, strerror(errno));
              failed = 1;
            }
          }
          free(link);
          break;
        }
        default:
          break;
      }
      close(parent);
    }
    free(target);
  }
  if (err != SQFS_OK) {
    complain("the image is damaged", NULL);
    failed = 1;
  }
  sqfs_traverse_close(&trv);
  /* Deepest first: a directory made read-only no longer takes its children's
   * changes, and the traversal lists parents before children. */
  for (size_t i = dir_count; i-- > 0;) {
    if (!failed && set_dir_mode(root_fd, dirs[i].inner, dirs[i].mode) != 0) {
      complain(dirs[i].inner, strerror(errno));
      failed = 1;
    }
    free(dirs[i].inner);
  }
  free(dirs);
  close(root_fd);
  return failed ? -1 : 0;
}

/* Removes `path` and everything below it, making directories writable on the
 * way (an extraction keeps the image's read-only directories). */
static void remove_tree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path, 0700);
    DIR *dir = opendir(path);
    if (dir != NULL) {
      struct dirent *entry;
      while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char *child = NULL;
        if (asprintf(&child, "%s/%s", path, entry->d_name) < 0) continue;
        remove_tree(child);
        free(child);
      }
      closedir(dir);
    }
    rmdir(path);
  } else {
    unlink(path);
  }
}

/* --- running AppRun */

static pid_t program = -1;

/* Signals that end a program are passed on to it; the runtime ends when the
 * program does, with its status. */
static void pass_on(int signal_number) {
  if (program > 0) kill(program, signal_number);
}

static void pass_signals_on(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++) sigaction(signals[i], &action, NULL);
}

/* The program's environment: APPIMAGE, APPDIR and ARGV0 say where it runs
 * from; the rest is the runtime's own. */
static void set_program_environment(const char *appimage, const char *appdir, const char *argv0) {
  setenv("APPIMAGE", appimage, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  /* The program starting $APPIMAGE again (a restart after an update) must
   * get that file's image, not the one this runtime was pointed at. */
  unsetenv("TARGET_APPIMAGE");
}

/* Starts `appdir`/AppRun with argv[first..]; its pid, or -1. */
static pid_t start_apprun(const char *appdir, int argc, char **argv, int first) {
  char *apprun = NULL;
  if (asprintf(&apprun, "%s/AppRun", appdir) < 0) return -1;
  char **args = calloc((size_t)(argc - first + 2), sizeof *args);
  if (args == NULL) return -1;
  args[0] = apprun;
  for (int i = first; i < argc; i++) args[i - first + 1] = argv[i];
  pid_t child = fork();
  if (child == 0) {
    execv(apprun, args);
    fprintf(stderr, "%s: %s: %s\n", self_name, apprun, strerror(errno));
    _exit(127);
  }
  free(args);
  free(apprun);
  return child;
}

/* The program's status as an exit status: a signal becomes 128 + its number. */
static int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

static int wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_status(status);
}

/* A fresh private directory under $TMPDIR (else /tmp) named after `kind`. */
static char *make_temp_dir(const char *kind) {
  const char *tmp = getenv("TMPDIR");
  if (tmp == NULL || tmp[0] != '/') tmp = "/tmp";
  char *path = NULL;
  if (asprintf(&path, "%s/.%s_%s.XXXXXX", tmp, kind, self_name) < 0) return NULL;
  if (mkdtemp(path) == NULL) {
    complain(path, strerror(errno));
    free(path);
    return NULL;
  }
  /* Without links in it, so that the program's own file, as the kernel
   * names it, lies textually inside $APPDIR. */
  char *resolved = realpath(path, NULL);
  if (resolved == NULL) return path;
  free(path);
  return resolved;
}

static int extract_and_run(const char *appimage, off_t offset, const char *argv0, int argc, char **argv,
                           int first) {
  image img;
  if (image_open(&img, appimage, offset) != 0) return 1;
  char *dir = make_temp_dir("extract");
  if (dir == NULL) {
    image_close(&img);
    return 1;
  }
  int status = 1;
  if (extract(&img, dir, NULL, 0) == 0) {
    image_close(&img);
    set_program_environment(appimage, dir, argv0);
    pass_signals_on();
    program = start_apprun(dir, argc, argv, first);
    if (program > 0) status = wait_for(program);
  } else {
    image_close(&img);
  }
  remove_tree(dir);
  free(dir);
  return status;
}

/* --- mounting */

static struct fuse_lowlevel_ops squashfs_ops(void) {
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  return ops;
}

typedef struct {
  sqfs_ll *ll;
  sqfs_ll_chan chan;
  char *mountpoint;
} mounted;

/* Mounts the image read-only at a fresh directory; -1 with a one-line reason
 * when the machine has no usable FUSE. */
static int mount_image(mounted *m, const char *appimage, off_t offset) {
  memset(m, 0, sizeof *m);
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    complain("cannot mount the image: this machine has no usable FUSE (/dev/fuse); "
             "run it with --appimage-extract-and-run instead", NULL);
    return -1;
  }
  m->ll = sqfs_ll_open(appimage, (size_t)offset);
  if (m->ll == NULL) {
    complain("no SquashFS image at the end of", appimage);
    return -1;
  }
  m->mountpoint = make_temp_dir("mount");
  if (m->mountpoint == NULL) return -1;
  /* A fixed source name: the file's own name could hold a comma, which
   * would end the option. */
  static char options[] = "-oro,nodev,noatime,fsname=appimage,subtype=appimage";
  char *fuse_argv[] = {(char *)self_name, options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
  struct fuse_lowlevel_ops ops = squashfs_ops();
  if (sqfs_ll_mount(&m->chan, m->mountpoint, &args, &ops, sizeof ops, m->ll) != SQFS_OK) {
    complain("cannot mount the image; run it with --appimage-extract-and-run instead", NULL);
    rmdir(m->mountpoint);
    return -1;
  }
  return 0;
}

/* Takes the mount out of the file system tree, lazily: what still runs from
 * it keeps working, and the kernel drops it once nothing uses it. The FUSE
 * device stays open, so the image is served until then (libfuse's own
 * unmount closes it). */
static void detach(const char *mountpoint) {
  if (umount2(mountpoint, MNT_DETACH) == 0) return;
  pid_t helper = fork();
  if (helper == 0) {
    static char program_name[] = "fusermount3", unmount[] = "-u", quiet[] = "-q", lazy[] = "-z",
                end[] = "--";
    char *args[] = {program_name, unmount, quiet, lazy, end, (char *)mountpoint, NULL};
    execvp(args[0], args);
    execv("/bin/fusermount3", args);
    _exit(127);
  }
  if (helper > 0) wait_for(helper);
}

/* Serves the mounted image until the kernel drops it. While `child` runs,
 * its end is watched too: then the image is detached from the file system
 * tree (lazily, so programs it started that still run from it keep working),
 * `*status` gets the child's status and `on_child_end` is called. */
static void serve(mounted *m, pid_t child, int *status, void (*on_child_end)(void)) {
  struct fuse_session *se = m->chan.session;
  int pidfd = child > 0 ? (int)syscall(SYS_pidfd_open, child, 0) : -1;
  struct fuse_buf buf;
  memset(&buf, 0, sizeof buf);
  int mounted_now = 1;
  while (!fuse_session_exited(se)) {
    struct pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = poll(fds, pidfd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pidfd >= 0 && (fds[1].revents & POLLIN)) {
      *status = wait_for(child);
      close(pidfd);
      pidfd = -1;
      child = -1;
      program = -1;
      detach(m->mountpoint);
      mounted_now = 0;
      rmdir(m->mountpoint);
      if (on_child_end) on_child_end();
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) {
      int got = fuse_session_receive_buf(se, &buf);
      if (got == -EINTR || got == -EAGAIN) continue;
      if (got <= 0) break; /* -ENODEV: the kernel dropped the file system */
      fuse_session_process_buf(se, &buf);
    }
  }
  free(buf.mem);
  if (child > 0) {
    /* The image went away under a running program: it cannot go on. */
    kill(child, SIGKILL);
    *status = wait_for(child);
    program = -1;
  }
  if (pidfd >= 0) close(pidfd);
  if (mounted_now) detach(m->mountpoint);
  rmdir(m->mountpoint);
}

/* After the program ended: the runtime answers for it at once, and a child
 * of it serves the detached image as long as something still uses it. */
static int status_to_report = 0;
static void hand_over_to_server(void) {
  pid_t server = fork();
  if (server != 0) {
    /* The parent (or a failed fork) reports; a server that cannot be made
     * leaves the image to end with the runtime. */
    if (server > 0) _exit(status_to_report);
    return;
  }
  /* Holds none of the terminal or pipes the runtime was started with, so
   * whoever waits for their end is not kept waiting. */
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
}

static int mount_and_run(const char *appimage, off_t offset, const char *argv0, int argc, char **argv,
                         int first) {
  mounted m;
  if (mount_image(&m, appimage, offset) != 0) return 1;
  set_program_environment(appimage, m.mountpoint, argv0);
  pass_signals_on();
  program = start_apprun(m.mountpoint, argc, argv, first);
  if (program < 0) {
    detach(m.mountpoint);
    rmdir(m.mountpoint);
    return 1;
  }
  status_to_report = 1;
  serve(&m, program, &status_to_report, hand_over_to_server);
  return status_to_report;
}

static volatile sig_atomic_t stop_mount = 0;
static void on_stop(int signal_number) {
  (void)signal_number;
  stop_mount = 1;
}

static int mount_and_wait(const char *appimage, off_t offset) {
  mounted m;
  if (mount_image(&m, appimage, offset) != 0) return 1;
  printf("%s\n", m.mountpoint);
  fflush(stdout);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  struct fuse_session *se = m.chan.session;
  struct fuse_buf buf;
  memset(&buf, 0, sizeof buf);
  while (!stop_mount) {
    struct pollfd fd = {fuse_session_fd(se), POLLIN, 0};
    if (poll(&fd, 1, -1) < 0) continue;
    if (!(fd.revents & POLLIN)) break;
    int got = fuse_session_receive_buf(se, &buf);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;
    fuse_session_process_buf(se, &buf);
  }
  free(buf.mem);
  detach(m.mountpoint);
  rmdir(m.mountpoint);
  return 0;
}

/* --- entry */

static void help(void) {
  printf(
      "Usage: %s [--appimage-OPTION | ARGUMENT...]\n"
      "Runs the program inside this AppImage with the arguments given.\n\n"
      "  --appimage-extract [PATTERN]  unpack the image (or its paths matching PATTERN)\n"
      "                                into ./squashfs-root\n"
      "  --appimage-extract-and-run    unpack into a temporary directory, run, remove it\n"
      "                                (also APPIMAGE_EXTRACT_AND_RUN=1); for machines\n"
      "                                without FUSE\n"
      "  --appimage-mount              mount the image, print where, until interrupted\n"
      "  --appimage-offset             print where the image starts in the file\n"
      "  --appimage-help               this text\n"
      "  --appimage-version            the runtime's version\n\n"
      "TARGET_APPIMAGE=PATH uses the image of the AppImage at PATH instead.\n",
      self_name);
}

int main(int argc, char **argv) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    fprintf(stderr, "AppImage: cannot find its own file: %s\n", strerror(errno));
    return 1;
  }
  self[length] = '\0';

  /* The image read: this file's, or another AppImage's when asked. */
  char appimage[PATH_MAX];
  const char *target = getenv("TARGET_APPIMAGE");
  if (realpath(target != NULL && target[0] != '\0' ? target : self, appimage) == NULL) {
    fprintf(stderr, "AppImage: %s: %s\n", target ? target : self, strerror(errno));
    return 1;
  }
  const char *slash = strrchr(appimage, '/');
  self_name = slash ? slash + 1 : appimage;

  const off_t offset = elf_end(appimage);
  if (offset <= 0) {
    complain("not an AppImage (no ELF header)", appimage);
    return 1;
  }
  const char *argv0 = argc > 0 ? argv[0] : appimage;
  const char *option = argc > 1 ? argv[1] : "";

  if (strncmp(option, "--appimage-", 11) == 0) {
    if (strcmp(option, "--appimage-offset") == 0) {
      printf("%lld\n", (long long)offset);
      return 0;
    }
    if (strcmp(option, "--appimage-help") == 0) {
      help();
      return 0;
    }
    if (strcmp(option, "--appimage-version") == 0) {
      printf("Pelmor AppImage runtime %s (type 2)\n", RUNTIME_VERSION);
      return 0;
    }
    if (strcmp(option, "--appimage-extract") == 0) {
      image img;
      if (image_open(&img, appimage, offset) != 0) return 1;
      if (mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) {
        complain("squashfs-root", strerror(errno));
        image_close(&img);
        return 1;
      }
      int result = extract(&img, "squashfs-root", argc > 2 ? argv[2] : NULL, 1);
      image_close(&img);
      return result == 0 ? 0 : 1;
    }
    if (strcmp(option, "--appimage-extract-and-run") == 0) {
      return extract_and_run(appimage, offset, argv0, argc, argv, 2);
    }
    if (strcmp(option, "--appimage-mount") == 0) return mount_and_wait(appimage, offset);
    complain("unknown option (see --appimage-help)", option);
    return 1;
  }

  const char *extract_and_run_wanted = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (extract_and_run_wanted != NULL && strcmp(extract_and_run_wanted, "1") == 0) {
    return extract_and_run(appimage, offset, argv0, argc, argv, 1);
  }
  return mount_and_run(appimage, offset, argv0, argc, argv, 1);
}
