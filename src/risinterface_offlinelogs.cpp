// The offline log upload: the update manager's gathered logs go into the
// controller's BLOB store, namespace "tmp", as a count key and numbered
// chunks that a reader joins in order.
#include "risinterface.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "risadapter.h"

namespace {

const qint64 kChunkSize = 15280;
const QString kCountKey = QStringLiteral("FWU_NORVDAKDETAILLOG_NCHUNKS");
const QString kChunkKeyStem = QStringLiteral("FWU_NORVDAKDETAILLOG_CHUNK");

// A new file of our own in the private working directory (never through a
// link, 0600), removed again when it goes out of scope. The upload's local
// files live there rather than under a fixed name in "/tmp" or in a folder
// the controller's settings name.
class PrivateFile
{
public:
    explicit PrivateFile(const QString& stem)
    {
        const QString dir = CGlobal::g_engineTmpDir.absolutePath();
        if (!CGlobal::privateDirProblem(dir).isEmpty())
            return;
        for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
            const QString path = QStringLiteral("%1/%2.%3")
                                     .arg(dir, stem)
                                     .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
            m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
            if (m_fd >= 0)
                m_path = path;
            else if (errno != EEXIST)
                break;
        }
    }
    ~PrivateFile()
    {
        close();
        if (!m_path.isEmpty())
            ::unlink(QFile::encodeName(m_path).constData());
    }
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The file's path while it exists (also after close), else the path it
    // would have had, for messages.
    QString path() const
    {
        return m_path.isEmpty() ? CGlobal::g_engineTmpDir.absolutePath() + QStringLiteral("/...") : m_path;
    }

    // Writes all the bytes and closes the file.
    bool writeAndClose(const char* data, qint64 size)
    {
        bool ok = m_fd >= 0;
        for (qint64 done = 0; ok && done < size;) {
            const ssize_t n = ::write(m_fd, data + done, static_cast<size_t>(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += n > 0 ? n : 0;
        }
        return close() && ok;
    }

private:
    bool close()
    {
        if (m_fd < 0)
            return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

    int m_fd = -1;
    QString m_path;
};

// The BLOB verb splits its argument text at blanks and takes these words as
// markers: a path that holds a blank or is one of them would change the key,
// namespace or file of the operation.
bool isPlainBlobPath(const QString& path)
{
    if (path.isEmpty())
        return false;
    for (const QChar c : path)
        if (c.isSpace())
            return false;
    static const char* const markers[] = {"--key", "--namespace", "-f", "--list", "--delete", "--write", "--read"};
    for (const char* marker : markers)
        if (path.compare(QLatin1String(marker), Qt::CaseInsensitive) == 0)
            return false;
    return true;
}

RetCode blobCall(CRISAdapter& adapter, const QString& arguments, QByteArray& response)
{
    return adapter.performRIScalls(QLatin1String(KavConst::REST_NORVGOOEY), arguments, response, CHIntent());
}

RetCode blobDelete(CRISAdapter& adapter, const QString& key)
{
    QByteArray response;
    return blobCall(adapter, QStringLiteral("--delete --key %1 --namespace tmp").arg(key), response);
}

RetCode blobWrite(CRISAdapter& adapter, const QString& key, const QString& path)
{
    if (!isPlainBlobPath(path)) {
        KAV_LOG_ERROR(QStringLiteral("Refusing to write %1 from \"%2\": the path holds a blank or a BLOB marker word")
                          .arg(key, path));
        return RC_Failure;
    }
    QByteArray response;
    return blobCall(adapter, QStringLiteral("--write --key %1 --namespace tmp -f %2").arg(key, path), response);
}

} // namespace

RetCode CRISInterface::gatherOfflineLogs(const QString& dakDirectory, const QString& prefix)
{
    KAV_LOG_INFO(QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"));
    const bool debranded = CNORVDAKAdapter::isDAKDebranded(dakDirectory);
    QString archive;
    if (!CNORVDAKAdapter::gatherLogs(prefix, false, false, dakDirectory, archive, true, debranded)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to gatherlogs"));
        return RC_Failure;
    }
    const qint64 size = QFileInfo(archive).size();
    if (size <= 0) {
        KAV_LOG_ERROR(QStringLiteral("The gatherlogs were not correctly zipped. There will not be any logs in the blob."));
        CGlobal::deleteFile(archive);
        return RC_GatherlogsEmpty;
    }
    const int count = static_cast<int>((size + kChunkSize - 1) / kChunkSize);
    KAV_LOG_INFO(QStringLiteral("The Number of chunks to be written is %1").arg(count));

    PrivateFile countFile(QStringLiteral("chunknumber"));
    const QByteArray countText = QByteArray::number(count);
    if (!countFile.writeAndClose(countText.constData(), countText.size())) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file. There will not be any logs in the blob.")
                          .arg(countFile.path()));
        CGlobal::deleteFile(archive);
        return RC_ChunkCountFileFailed;
    }

    QStringList keys;
    QByteArray listing;
    if (blobCall(m_adapter, QStringLiteral("--list --namespace tmp"), listing) == RC_NoError) {
        const int end = listing.indexOf('\0');
        keys = QString::fromUtf8(end < 0 ? listing : listing.left(end)).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    }
    if (keys.contains(kCountKey, Qt::CaseInsensitive))
        KAV_LOG_INFO(QStringLiteral("Deleted FWU_NORVDAKDETAILLOG_NCHUNKS, return code=%1")
                         .arg(static_cast<int>(blobDelete(m_adapter, kCountKey))));

    // The count goes in before any chunk; a later failure sets it back to 0.
    if (blobWrite(m_adapter, kCountKey, countFile.path()) != RC_NoError) {
        revertBlobWrite();
        return RC_Failure;
    }
    KAV_LOG_INFO(QStringLiteral("Written the number of chunks %1 to FWU_NORVDAKDETAILLOG_NCHUNKS").arg(count));

    RetCode result;
    if (writeGatherlogsToBlob(count, dakDirectory, archive, keys) == RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful."));
        result = RC_NoError;
    } else {
        KAV_LOG_ERROR(QStringLiteral("Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
        result = RC_ChunkUploadFailed;
    }
    CGlobal::deleteFile(archive);
    return result;
}

RetCode CRISInterface::writeGatherlogsToBlob(int count, const QString& dakDirectory, const QString& archivePath,
                                             QStringList& keys)
{
    // The chunk file is a private file of the working directory, not one in
    // the update manager's folder.
    Q_UNUSED(dakDirectory)
    if (count <= 0) {
        KAV_LOG_ERROR(QStringLiteral("Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
        return RC_Failure;
    }
    if (count == 1) {
        if (blobWrite(m_adapter, kChunkKeyStem + QLatin1Char('0'), archivePath) != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("The write operation has failed. Reverting changes, Gatherlogs operation failed"));
            revertBlobWrite();
            return RC_Failure;
        }
        return RC_NoError;
    }

    // Every failure from here on leaves a count that names chunks not
    // written: it is set back to 0 before the upload is reported failed.
    auto fail = [this](const QString& why) {
        KAV_LOG_ERROR(why + QStringLiteral(" Reverting changes, Gatherlogs operation failed"));
        revertBlobWrite();
        return RC_Failure;
    };
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Unable to open %1 for reading.").arg(archivePath));
    // One buffer for all chunks: the archive is never held whole.
    QByteArray buffer(static_cast<int>(kChunkSize), '\0');
    for (int chunk = 0; chunk < count; ++chunk) {
        PrivateFile chunkFile(QStringLiteral("chunk"));
        if (!chunkFile.isOpen())
            return fail(QStringLiteral("Unable to create the chunk file %1.").arg(chunkFile.path()));
        const qint64 read = archive.seek(chunk * kChunkSize) ? archive.read(buffer.data(), kChunkSize) : -1;
        if (read <= 0) {
            KAV_LOG_INFO(QStringLiteral("Reading from original file failed"));
            return fail(QStringLiteral("Chunk %1 of %2 could not be read.").arg(chunk).arg(archivePath));
        }
        KAV_LOG_INFO(QStringLiteral("Read %1 bytes from original file").arg(read));
        if (!chunkFile.writeAndClose(buffer.constData(), read))
            return fail(QStringLiteral("Unable to write the chunk file %1.").arg(chunkFile.path()));

        const QString key = kChunkKeyStem + QString::number(chunk);
        if (keys.contains(key, Qt::CaseInsensitive))
            KAV_LOG_INFO(QStringLiteral("Deleted %1, return code=%2")
                             .arg(key)
                             .arg(static_cast<int>(blobDelete(m_adapter, key))));
        if (blobWrite(m_adapter, key, chunkFile.path()) != RC_NoError)
            return fail(QStringLiteral("The write operation numbered %1 has failed.").arg(chunk));
        KAV_LOG_INFO(QStringLiteral("The Write operation numbered %1 is successful to blob").arg(chunk));
    }
    return RC_NoError;
}

void CRISInterface::revertBlobWrite()
{
    PrivateFile countFile(QStringLiteral("chunknumber"));
    if (!countFile.writeAndClose("0", 1))
        return;
    KAV_LOG_INFO(QStringLiteral("The absolute file path for the chunk size file is %1").arg(countFile.path()));
    if (blobWrite(m_adapter, kCountKey, countFile.path()) != RC_NoError)
        KAV_LOG_ERROR(QStringLiteral("Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    else
        KAV_LOG_INFO(QStringLiteral("Successfully reverted the content from Blob data."));
}
