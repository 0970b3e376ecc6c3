/*
 * Finds and describes the driver library by parsing ELF files as bytes, never by loading them.
 * Each parse goes through withLayout, which picks the 64-bit or 32-bit structure set from the
 * identification bytes. Image checks every read against the buffer, so a truncated or malformed
 * file yields an empty result instead of a read past its end. ReadLibraryFile fills a LibraryFile
 * from one path and compares its build ID with the simulated library shipped beside the probe.
 * LocateDriverLibrary walks the loader's search order and accepts the first candidate whose ELF
 * class and machine match the probe's own executable.
 */
#include "library_file.h"

#include "driver_functions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <elf.h>

#include <cstring>
#include <type_traits>

namespace quorvel::probe {

namespace {

// The 64-bit and 32-bit layouts of one ELF image, in this machine's byte order.
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Dyn = Elf64_Dyn;
};
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Dyn = Elf32_Dyn;
};

// A bounds-checked view of the image: every read of a structure checks that it fits.
class Image {
public:
    // Holds a reference, not a copy, so the QByteArray must outlive the Image. In each caller here
    // both are locals of one function.
    explicit Image(const QByteArray &bytes) : bytes_(bytes) {}
    // The offset is tested against the size before subtracting, so the subtraction cannot wrap.
    // With 100 bytes, offset 90 and a 16-byte T, 16 exceeds the 10 bytes left and the result is
    // empty. Copying with memcpy rather than casting a pointer avoids misaligned reads.
    template <typename T> std::optional<T> at(quint64 offset) const {
        if (offset > quint64(bytes_.size()) || sizeof(T) > quint64(bytes_.size()) - offset)
            return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.constData() + offset, sizeof(T));
        return value;
    }
    // The same two-step test as at, for a byte range rather than a structure. data does no check
    // of its own, so callers test fits before reading through it.
    bool fits(quint64 offset, quint64 length) const {
        return offset <= quint64(bytes_.size()) && length <= quint64(bytes_.size()) - offset;
    }
    const char *data(quint64 offset) const { return bytes_.constData() + offset; }

private:
    const QByteArray &bytes_;
};

// Which layout the image has; 0 when it is no ELF image of this machine's byte order.
int elfClass(const QByteArray &elf) {
    // The full identification bytes and the ELF magic must be present before any other byte is
    // looked at.
    if (elf.size() < EI_NIDENT || std::memcmp(elf.constData(), ELFMAG, SELFMAG) != 0)
        return 0;
    const bool little = elf[EI_DATA] == ELFDATA2LSB;
    // Structures are copied raw, so an image of the other byte order would give swapped fields; it
    // is refused rather than converted.
    if (little != (Q_BYTE_ORDER == Q_LITTLE_ENDIAN))
        return 0;
    return elf[EI_CLASS] == ELFCLASS64 ? 64 : elf[EI_CLASS] == ELFCLASS32 ? 32 : 0;
}

// Rounds up to a multiple of 4, as note name and descriptor fields are padded: 5 gives 8, 4 stays
// 4, 0 stays 0.
constexpr quint64 align4(quint64 value) {
    return (value + 3) & ~quint64(3);
}

// Gives an empty list when the header is missing or its entry size differs from this layout's,
// which also catches a class byte that disagrees with the actual tables. A header that does not
// fit ends the walk, keeping those read before it; e_phnum of 0 gives an empty list.
template <typename E> std::vector<typename E::Phdr> programHeaders(const Image &image) {
    std::vector<typename E::Phdr> headers;
    const auto header = image.at<typename E::Ehdr>(0);
    if (!header || header->e_phentsize != sizeof(typename E::Phdr))
        return headers;
    for (quint64 i = 0; i < header->e_phnum; ++i) {
        const auto phdr =
            image.at<typename E::Phdr>(header->e_phoff + i * sizeof(typename E::Phdr));
        if (!phdr)
            break;
        headers.push_back(*phdr);
    }
    return headers;
}

// Walks every note in each PT_NOTE segment that lies wholly inside the image and returns the first
// GNU build ID as lower-case hex; a segment that does not fit is skipped.
template <typename E> QString buildId(const QByteArray &elf) {
    const Image image(elf);
    for (const auto &segment : programHeaders<E>(image)) {
        if (segment.p_type != PT_NOTE || !image.fits(segment.p_offset, segment.p_filesz))
            continue;
        // Notes have the same 12-byte header in both classes.
        for (quint64 at = segment.p_offset, end = segment.p_offset + segment.p_filesz;
             at + sizeof(Elf64_Nhdr) <= end;) {
            const auto note = image.at<Elf64_Nhdr>(at);
            const quint64 name = at + sizeof(Elf64_Nhdr);
            // Example: a note at offset 0 with name size 4 and descriptor size 20 has its name at
            // 12, its descriptor at 16 and the next note at 36.
            const quint64 desc = name + align4(note->n_namesz);
            const quint64 next = desc + align4(note->n_descsz);
            // A next past the segment end means a truncated note. A next not above at means the
            // sizes wrapped the 64-bit sum. Either one stops this segment.
            if (next > end || next <= at)
                break;
            // The name size 4 covers the three letters and their terminator; a 20-byte descriptor
            // gives 40 hex digits.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(image.data(name), "GNU", 4) == 0 && note->n_descsz > 0)
                return QString::fromLatin1(
                    QByteArray(image.data(desc), qsizetype(note->n_descsz)).toHex());
            at = next;
        }
    }
    return {};
}

// The file offset of a virtual address, through the loadable segment that holds it.
template <typename E>
std::optional<quint64> fileOffset(const std::vector<typename E::Phdr> &segments, quint64 address) {
    // The test is written as a difference so that vaddr plus filesz cannot overflow. Example: a
    // load segment at vaddr 0x1000, offset 0x800, size 0x200 maps 0x1100 to 0x900, while 0x1200
    // falls outside it.
    for (const auto &segment : segments) {
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            address - segment.p_vaddr < segment.p_filesz)
            return segment.p_offset + (address - segment.p_vaddr);
    }
    return std::nullopt;
}

// Only the first PT_DYNAMIC segment is read, since the function returns from inside the loop. Its
// entries are taken until DT_NULL, the segment end or the image end.
template <typename E> QStringList runPath(const QByteArray &elf) {
    const Image image(elf);
    const auto segments = programHeaders<E>(image);
    for (const auto &segment : segments) {
        if (segment.p_type != PT_DYNAMIC)
            continue;
        std::optional<quint64> strtab, runpath, rpath;
        for (quint64 at = segment.p_offset;
             at + sizeof(typename E::Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(typename E::Dyn)) {
            const auto entry = image.at<typename E::Dyn>(at);
            if (!entry || entry->d_tag == DT_NULL)
                break;
            // DT_STRTAB holds a virtual address, while the path entries hold offsets into that
            // string table. The table is therefore mapped to a file offset below before the two
            // are added.
            if (entry->d_tag == DT_STRTAB)
                strtab = entry->d_un.d_ptr;
            else if (entry->d_tag == DT_RUNPATH)
                runpath = entry->d_un.d_val;
            else if (entry->d_tag == DT_RPATH)
                rpath = entry->d_un.d_val;
        }
        // DT_RUNPATH wins over DT_RPATH when both are present.
        const auto text = runpath ? runpath : rpath;
        if (!strtab || !text)
            return {};
        const auto table = fileOffset<E>(segments, *strtab);
        if (!table || !image.fits(*table + *text, 1))
            return {};
        const char *start = image.data(*table + *text);
        // The length is capped at the bytes left in the image, so a string with no terminator ends
        // at the image's end.
        const auto length =
            qsizetype(qstrnlen(start, uint(quint64(elf.size()) - (*table + *text))));
        // Empty parts, such as those from a leading, trailing or doubled colon, are dropped.
        return QString::fromLocal8Bit(start, length).split(':', Qt::SkipEmptyParts);
    }
    return {};
}

// What `read` gives for the image in the layout of its class, called with an Elf64 or an Elf32;
// nothing for an image of neither.
template <typename Read> auto withLayout(const QByteArray &elf, Read read) {
    // The default case value-initializes the result type, so an unknown class gives an empty
    // QString or QStringList.
    switch (elfClass(elf)) {
    case 64:
        return read(Elf64{});
    case 32:
        return read(Elf32{});
    default:
        return decltype(read(Elf64{})){};
    }
}

// Reading only size bytes is enough for the header fields that elfKind needs. A file that cannot
// be opened gives an empty array, which elfKind refuses.
QByteArray readHead(const QString &path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

QByteArray readWhole(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ELF class and machine of an image's header, which the loader matches against its own.
std::optional<std::pair<int, quint16>> elfKind(const QByteArray &head) {
    const int kind = elfClass(head);
    // The 32-bit header is the smaller one, and e_machine sits at the same offset in both classes,
    // so one offsetof serves either.
    if (kind == 0 || head.size() < qsizetype(sizeof(Elf32_Ehdr)))
        return std::nullopt;
    quint16 machine = 0;
    std::memcpy(&machine, head.constData() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
    return std::pair{kind, machine};
}

QString ownProgram() {
    // The link is resolved, so folders derived from this path are those of the real file rather
    // than of a symlink used to start it.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// The run path's folders with $ORIGIN as the loader expands it.
QStringList expandedRunPath(const QString &program) {
    const QString origin = QFileInfo(program).absolutePath();
    QStringList folders;
    // Both spellings of the origin variable are replaced. Example: with the probe at
    // /opt/q/bin/probe, $ORIGIN/../lib becomes /opt/q/bin/../lib.
    for (QString folder : ElfRunPath(readWhole(program))) {
        folder.replace(QLatin1String("${ORIGIN}"), origin)
            .replace(QLatin1String("$ORIGIN"), origin);
        folders << folder;
    }
    return folders;
}

// The cache that ldconfig keeps, as it lists it: "\tlibMIRDAX.so (libc6,x86-64) => /path".
QStringList cachedLibraries() {
    QStringList found;
    // Tries the usual absolute path first, then whatever PATH finds. A program that fails to start
    // or runs past 10 seconds moves on to the next. The first one that finishes gives the answer,
    // even an empty one.
    for (const QString &program : {QStringLiteral("/sbin/ldconfig"), QStringLiteral("ldconfig")}) {
        QProcess ldconfig;
        ldconfig.start(program, {QStringLiteral("-p")});
        if (!ldconfig.waitForFinished(10000))
            continue;
        for (const QByteArray &line : ldconfig.readAllStandardOutput().split('\n')) {
            const QByteArray entry = line.trimmed();
            // The name must be followed by a space, so longer names that start with it do not
            // match. The path kept is what follows the arrow.
            if (entry.startsWith(QByteArray(driver::kDriverLibraryName) + ' '))
                found << QString::fromLocal8Bit(entry.mid(entry.indexOf("=> ") + 3));
        }
        return found;
    }
    return found;
}

// The folders that the loader always searches last.
QStringList systemFolders() {
    // Candidates are tried in this order, multiarch folders first.
    return {QStringLiteral("/lib/x86_64-linux-gnu"),
            QStringLiteral("/usr/lib/x86_64-linux-gnu"),
            QStringLiteral("/lib64"),
            QStringLiteral("/usr/lib64"),
            QStringLiteral("/lib"),
            QStringLiteral("/usr/lib")};
}

// Whether `path` is the simulated library that this probe ships: the one in its own library
// folder, or a copy of it.
bool isShippedSimulation(const LibraryFile &library) {
    // Looks in two folders relative to the probe's own bin folder, where the shipped simulated
    // library is expected.
    const QString program = ownProgram();
    const QDir bin = QFileInfo(program).absoluteDir();
    for (const QString &folder :
         {QStringLiteral("../lib"), QStringLiteral("../" QUORVEL_LIBRARY_DIR)}) {
        const QFileInfo shipped(bin.filePath(folder + '/' + driver::kDriverLibraryName));
        if (!shipped.isFile())
            continue;
        // A match is either the same file behind any links, or a file whose build ID equals the
        // shipped one. An empty ID never matches, so a library without one counts only by path.
        if (shipped.canonicalFilePath() == QFileInfo(library.path).canonicalFilePath())
            return true;
        const QString id = GnuBuildId(readWhole(shipped.filePath()));
        if (!id.isEmpty() && id == library.buildId)
            return true;
    }
    return false;
}

} // namespace

QString GnuBuildId(const QByteArray &elf) {
    return withLayout(elf, [&](auto layout) { return buildId<decltype(layout)>(elf); });
}

QStringList ElfRunPath(const QByteArray &elf) {
    return withLayout(elf, [&](auto layout) { return runPath<decltype(layout)>(elf); });
}

Result<LibraryFile> ReadLibraryFile(const QString &path) {
    const QFileInfo info(path);
    // A missing path is told apart from one that names a folder or another non-file, for the error
    // text.
    if (!info.isFile()) {
        return {.error = QStringLiteral("The driver library %1 cannot be loaded: %2")
                             .arg(path, info.exists() ? QStringLiteral("not a file")
                                                      : QStringLiteral("no such file"))
                             .toStdString()};
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {.error = QStringLiteral("The driver library %1 cannot be read: %2")
                             .arg(path, file.errorString())
                             .toStdString()};
    }
    LibraryFile library;
    library.path = info.absoluteFilePath();
    library.size = file.size();
    // The whole file is read for the build ID, since the notes may lie anywhere in it.
    library.buildId = GnuBuildId(file.readAll());
    // Must come after path and buildId are set, since isShippedSimulation compares both.
    library.simulated = isShippedSimulation(library);
    return {.value = library};
}

QString LocateDriverLibrary(QStringList &searched) {
    const QString program = ownProgram();
    // The probe's own class and machine are the reference. A candidate whose elfKind differs is
    // passed over, as the loader would pass it over.
    const auto ownKind = elfKind(readHead(program, sizeof(Elf64_Ehdr)));
    const auto loadable = [&](const QString &path) {
        return QFileInfo(path).isFile() && elfKind(readHead(path, sizeof(Elf64_Ehdr))) == ownKind;
    };
    // The loader splits LD_LIBRARY_PATH at ':' and ';'; an empty part is the current folder.
    QStringList folders;
    // Example: a::b gives a, ., b. An unset or empty variable splits into one empty part, which
    // becomes . and is removed just below.
    for (const QString &part :
         qEnvironmentVariable("LD_LIBRARY_PATH").split(QRegularExpression(QStringLiteral("[:;]"))))
        folders << (part.isEmpty() ? QStringLiteral(".") : part);
    if (qEnvironmentVariable("LD_LIBRARY_PATH").isEmpty())
        folders.clear();
    // LD_LIBRARY_PATH comes first, then the run path folders, and only then the cache and system
    // folders. Each folder is added to searched before it is tried, so the list shows how far the
    // search went.
    folders << expandedRunPath(program);
    for (const QString &folder : folders) {
        searched << folder;
        const QString candidate = QDir(folder).filePath(driver::kDriverLibraryName);
        if (loadable(candidate))
            return QFileInfo(candidate).absoluteFilePath();
    }
    // The cache is listed as one entry, since it names files rather than folders.
    searched << QStringLiteral("the loader's cache");
    for (const QString &cached : cachedLibraries()) {
        if (loadable(cached))
            return QFileInfo(cached).absoluteFilePath();
    }
    for (const QString &folder : systemFolders()) {
        searched << folder;
        const QString candidate = QDir(folder).filePath(driver::kDriverLibraryName);
        if (loadable(candidate))
            return QFileInfo(candidate).absoluteFilePath();
    }
    return {};
}

} // namespace quorvel::probe
