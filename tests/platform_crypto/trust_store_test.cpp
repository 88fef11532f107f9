/*
 * Exercises sealed trust stores, the key-encryption key that opens them and the reader of the ZEPH
 * folder against real files, real SQLite databases and, where one can be started, a software TPM.
 * A fixture gives each of its tests a directory of its own and builds settings, then a manager,
 * then a store and its key ids from it. What passes from one step to the next lies mostly on disk,
 * so tests drop a handle or make a second manager when they want the files read anew. A few tests
 * go below the manager to the database class, the key check or the directory helper. Two pieces of
 * process-wide state matter for order: SQLite's default VFS and the TPM variable in the
 * environment must be set before a connection that is to use them is opened.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "CryptoPrimitives.h"
#include "FileAccess.h"
#include "LockedKey.h"
#include "TrustStoreDatabase.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/Command.h"
#include "oska_test/LogCapture.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/SoftwareTpm.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestEnvironment.h"

namespace dornek::sec::crypto {
namespace {

namespace fs = std::filesystem;

// The bytes 1 to 32, all different, so that finding this sequence in a database file means the key
// was written there unsealed. Tests that open the database class directly also use it as the
// key-encryption key.
constexpr unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Only the nine permission bits are kept, so a result compares directly with 0600 or 0700. A path
// that cannot be read gives 0, which equals neither, so a missing file fails such a check instead
// of passing it.
unsigned int Mode(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

// The mode is set outright to 0600 after writing, whatever the umask left, because a key file that
// group or others may read is refused before its content counts.
void WritePrivateFile(const fs::path& path, const std::string& content) {
    oska_test::WriteFile(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Changes a database behind the store's back through a plain SQLite connection, which also creates
// the file when there is none. The ASSERT leaves only this helper, not the test that called it.
void ExecuteSql(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The pointer stays null when the statement succeeds, and sqlite3_free accepts null, so
    // success and failure share this line.
    sqlite3_free(error);
    sqlite3_close(db);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and can use the store name OSKA without meeting another test's files.
class TrustStoreTest : public ::testing::Test {
protected:
    // The fields are given by position: state directory, key file, credentials directory, ZEPH
    // directory. With the two middle ones empty the key comes from a generated file in the state
    // directory. Repeated calls name the same paths, so managers made from them reach the same
    // stores.
    CryptoSettings Settings(fs::path keyFile = {}, fs::path credentials = {}) const {
        return CryptoSettings{dir_ / "state", std::move(keyFile), std::move(credentials), dir_ / "zeph"};
    }
    // Initialises the library anew on each call, so a second manager is a separate object that
    // shares files with the first. Results are unwrapped unchecked: the settings passed in must be
    // ones the library accepts.
    std::shared_ptr<ITrustStoreManager> Manager(const CryptoSettings& settings) const {
        return initCryptoLib(settings).getObject()->createTrustStoreManager().takeObject();
    }
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
    // reported as nullptr. The message after << is evaluated only when the expectation fails, so
    // getError() is not called on a success.
    std::shared_ptr<ITrustStore> CreateStore(const std::string& id = "OSKA") const {
        auto store = Manager(Settings())->createTrustStore(id);
        EXPECT_FALSE(store.isError()) << store.getError().message;
        return store.isError() ? nullptr : store.takeObject();
    }
    // For names known to be valid, since the result is unwrapped unchecked. Tests of refused names
    // call makeKeyId themselves and look at the code.
    std::shared_ptr<IKeyID> KeyId(ITrustStore& store, const std::string& name) const {
        return store.makeKeyId(name).takeObject();
    }
    // The id becomes part of the file name: OSKA gives state/truststore-OSKA.sqlite. SQLite's side
    // files carry the same name with -wal or -shm appended, which is how the tests find them.
    fs::path DatabasePath(const std::string& id = "OSKA") const {
        return dir_ / "state" / ("truststore-" + id + ".sqlite");
    }

    oska_test::TempDir dir_{"trust-store"};
};

// The inner block ends the first handle's life before the store is looked up again, so the values
// checked afterwards have come back from disk.
TEST_F(TrustStoreTest, ItemsSurviveReopeningAndAreSealedAtRestWithPrivateModes) {
    {
        auto store = CreateStore();
        const std::vector<unsigned char> record = {2, 3, 1};
        ASSERT_EQ(store->storeRecord(118, record), CryptoResultCode::kSuccess);
        ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "shared_secret_118"), kKey), CryptoResultCode::kSuccess);
    }
    auto reopened = Manager(Settings())->lookupForTrustStore("OSKA");
    ASSERT_FALSE(reopened.isError()) << reopened.getError().message;
    auto& store = *reopened.getObject();
    EXPECT_EQ(store.loadRecord(118).getObject(), CryptoBuffer({2, 3, 1}));
    EXPECT_EQ(store.isKeyPresent(*KeyId(store, "shared_secret_118")), CryptoResultCode::kSuccess);
    // Id 119 was not stored under either kind. Absence has its own code, so a caller can tell it
    // from a store that could not be read.
    EXPECT_EQ(store.isKeyPresent(*KeyId(store, "shared_secret_119")), CryptoResultCode::kNotFound);
    EXPECT_EQ(store.loadRecord(119).getCode(), CryptoResultCode::kNotFound);

    EXPECT_EQ(Mode(dir_ / "state"), 0700u);
    EXPECT_EQ(Mode(DatabasePath()), 0600u);
    EXPECT_EQ(Mode(dir_ / "state" / "trust-store.key"), 0600u);
    // The generated file holds the key as 32 raw bytes. A key given as hexadecimal text would take
    // 64 characters.
    EXPECT_EQ(fs::file_size(dir_ / "state" / "trust-store.key"), 32u);
    // The length is passed explicitly because the array has no terminating zero.
    const std::string keyBytes(reinterpret_cast<const char*>(kKey), sizeof(kKey));
    // In WAL mode a fresh row may stand in the journal and not yet in the main file, so both are
    // searched. The journal may be absent when everything has been moved over, hence the check
    // that the file exists.
    for (const char* suffix : {"", "-wal"}) {
        const fs::path file = DatabasePath().string() + suffix;
        if (fs::exists(file)) {
            EXPECT_EQ(oska_test::ReadFile(file).find(keyBytes), std::string::npos) << file;
        }
    }
}

// The state folder and its missing parents are made one by one, each synced in its parent
// (not observable here: what is checked is that every path form ends in the same folders).
TEST_F(TrustStoreTest, StateFolderIsMadeWithItsMissingParentsAndOnlyOnce) {
    // Three spellings of one folder. Walking the path component by component, the trailing slash
    // yields an empty last part and the dot a part that names the folder already reached; neither
    // may end in an error or in another folder.
    for (const char* path : {"new/parents/state", "new/parents/state/", "new/parents/./state"}) {
        SCOPED_TRACE(path);
        // Without this the second and third spelling would find the folders of the first and test
        // nothing about making them.
        fs::remove_all(dir_ / "new");
        const fs::path state = dir_ / path;

        ASSERT_FALSE(files::EnsurePrivateDirectory(state).isError());

        EXPECT_TRUE(fs::is_directory(dir_ / "new" / "parents" / "state"));
        EXPECT_EQ(Mode(dir_ / "new" / "parents" / "state"), 0700u);
        // Kept as it is the second time.
        ASSERT_FALSE(files::EnsurePrivateDirectory(state).isError());
    }
    // The path exists but is a regular file, so "already there" is not enough to succeed: the
    // helper has to see that it is a folder.
    oska_test::WriteFile(dir_ / "new" / "file", "not a folder");
    const auto refused = files::EnsurePrivateDirectory(dir_ / "new" / "file");
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.getError().code, CryptoResultCode::kStorageFailure);
}

// 117 is 0x75 and 117 + 256 = 373 is 0x175. An id cut to one byte on its way to the database would
// make them the same record, and removing one would take the other.
TEST_F(TrustStoreTest, RemovingARecordNeverTouchesAnotherWithTheSameLowByte) {
    auto store = CreateStore();
    const std::vector<unsigned char> record = {1, 1, 1};
    ASSERT_EQ(store->storeRecord(117, record), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->storeRecord(117 + 256, record), CryptoResultCode::kSuccess);

    EXPECT_EQ(store->removeRecord(117), CryptoResultCode::kSuccess);
    // Removing what is gone reports kNotFound and not success, so a caller learns whether this
    // call removed anything.
    EXPECT_EQ(store->removeRecord(117), CryptoResultCode::kNotFound);
    EXPECT_EQ(store->loadRecord(117).getCode(), CryptoResultCode::kNotFound);
    EXPECT_EQ(store->loadRecord(117 + 256).getObject(), CryptoBuffer(record.begin(), record.end()));
}

// An id is pasted into a file name and a key or certificate name into a path, so each is checked
// before it reaches the file system.
TEST_F(TrustStoreTest, IdsAndNamesThatCouldReachOutsideTheirDirectoryAreRefused) {
    auto manager = Manager(Settings());
    // One id per rule: empty, a parent step, a separator, the two dot names, a space, a control
    // character, and 65 characters, one more than the longest accepted. Lookup and deletion must
    // refuse them as creation does, since all three turn the id into a path.
    for (const std::string& id :
         std::vector<std::string>{"", "../escape", "a/b", ".", "..", "x y", "id\n", std::string(65, 'a')}) {
        EXPECT_EQ(manager->createTrustStore(id).getCode(), CryptoResultCode::kInvalidArgument) << id;
        EXPECT_EQ(manager->lookupForTrustStore(id).getCode(), CryptoResultCode::kInvalidArgument) << id;
        EXPECT_EQ(manager->deleteTrustStore(id), CryptoResultCode::kInvalidArgument) << id;
    }
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
    // The other side of the length limit: 64 characters still pass.
    EXPECT_FALSE(manager->createTrustStore(std::string(64, 'a') + "").isError());

    auto store = CreateStore();
    EXPECT_EQ(store->makeKeyId("../x").getCode(), CryptoResultCode::kInvalidArgument);
    // The ZEPH folder has to exist before the lookup, which otherwise answers kNotFound and leaves
    // no store to ask for ids.
    fs::create_directories(dir_ / "zeph");
    auto zeph = manager->lookupForZEPHStore().takeObject();
    EXPECT_EQ(zeph->makeKeyId("../ECU_BASE_CERT").getCode(), CryptoResultCode::kInvalidArgument);
    EXPECT_EQ(zeph->makeCertId("a/b").getCode(), CryptoResultCode::kInvalidArgument);
}

// Two handles from two managers are open while a manager deletes the store. On POSIX an unlinked
// file stays usable through open descriptors, so without a check of their own the handles would go
// on reading and writing a database no one else can reach.
TEST_F(TrustStoreTest, DeletingAStoreRemovesItsFilesAndInvalidatesEveryHandle) {
    auto store = CreateStore();
    auto keyId = KeyId(*store, "k");
    ASSERT_EQ(store->storeSymmetricKey(*keyId, kKey), CryptoResultCode::kSuccess);
    auto manager = Manager(Settings());
    auto other = manager->lookupForTrustStore("OSKA").takeObject();

    EXPECT_EQ(manager->deleteTrustStore("OSKA"), CryptoResultCode::kSuccess);
    EXPECT_EQ(store->isKeyPresent(*keyId), CryptoResultCode::kNotFound);
    // A write through a stale handle must fail too; success here would mean a record accepted and
    // then lost.
    EXPECT_EQ(other->storeRecord(1, std::vector<unsigned char>{1}), CryptoResultCode::kNotFound);
    EXPECT_EQ(manager->lookupForTrustStore("OSKA").getCode(), CryptoResultCode::kNotFound);
    EXPECT_EQ(manager->deleteTrustStore("OSKA"), CryptoResultCode::kNotFound);
    // A journal left beside a deleted database could be taken for that of a later store with the
    // same name, so the side files have to go as well.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(DatabasePath().string() + suffix)) << suffix;
    }
    // The name is free again and the new store starts empty, although the old handles are still
    // held.
    auto recreated = CreateStore();
    EXPECT_EQ(recreated->isKeyPresent(*KeyId(*recreated, "k")), CryptoResultCode::kNotFound);
}

// Calls between begin and commit are one transaction: rolled back they leave nothing, a
// failing call inside undoes only itself, and another thread waits until the end.
TEST_F(TrustStoreTest, TransactionGroupsCallsAllOrNothing) {
    auto store = CreateStore();
    // Stored outside the transaction, so the later rollback has something to bring back as well as
    // something to take away.
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "kept"), kKey), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->beginTransaction(), CryptoResultCode::kSuccess);
    // Transactions do not nest. The refused call leaves the open one as it was: the changes below
    // still belong to it and are undone together.
    EXPECT_EQ(store->beginTransaction(), CryptoResultCode::kInvalidState);
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "new"), kKey), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->removeSymmetricKey(*KeyId(*store, "kept")), CryptoResultCode::kSuccess);
    // Three bytes are too few for a key. The refusal must not end the transaction or undo the key
    // stored before it, which the next check looks for.
    EXPECT_EQ(store->storeSymmetricKey(*KeyId(*store, "short"), std::vector<unsigned char>(3)),
              CryptoResultCode::kInvalidArgument);
    // Within the transaction the same thread sees its own changes before they are committed.
    EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "new")), CryptoResultCode::kSuccess);
    store->rollbackTransaction();
    EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "new")), CryptoResultCode::kNotFound);
    EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "kept")), CryptoResultCode::kSuccess);

    ASSERT_EQ(store->beginTransaction(), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->storeRecord(7, std::vector<unsigned char>{1, 2, 3}), CryptoResultCode::kSuccess);
    // Atomic because the second thread writes it while this one reads it.
    std::atomic<bool> otherDone{false};
    std::thread other([&] {
        (void)store->storeRecord(8, std::vector<unsigned char>{8});
        otherDone = true;
    });
    // Gives the other thread time to reach the store and block there. If it starts late the flag
    // is still false, so a slow machine cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone);
    // Must come before the join: the other thread is waiting for this transaction to end, and
    // joining first would leave both waiting for ever.
    ASSERT_EQ(store->commitTransaction(), CryptoResultCode::kSuccess);
    other.join();
    // The transaction ended with the first commit, so there is nothing left to commit and the
    // second call says so.
    EXPECT_EQ(store->commitTransaction(), CryptoResultCode::kInvalidState);

    // A new process sees what was committed.
    auto reader = Manager(Settings())->openTrustStoreReadOnly("OSKA").takeObject();
    EXPECT_EQ(reader->loadRecord(7).getObject(), CryptoBuffer({1, 2, 3}));
    // Record 8 is there too: the blocked write was delayed until after the commit, not dropped.
    EXPECT_EQ(reader->loadRecord(8).getObject(), CryptoBuffer({8}));
}

// The default SQLite VFS with two switches: while `full` is set every write fails the way a
// full disk fails it (ENOSPC, SQLITE_FULL), and while `fullShm` is set so does making the
// shared-memory file (ENOSPC, SQLITE_IOERR_SHMSIZE), so a test can fill the disk under a
// commit or before a store is opened.
class FullDiskVfs {
public:
    // Starts from a copy of the default VFS, so file deletion, access checks, time and the rest
    // behave as usual and only opening is replaced. Registering with 1 makes it the default:
    // connections opened from now on use it, those already open keep theirs.
    FullDiskVfs() : real_(sqlite3_vfs_find(nullptr)) {
        vfs_ = *real_;
        vfs_.zName = "oska-full-disk";
        // SQLite allocates this many bytes for each file it opens. They hold the small File header
        // followed directly by the real VFS's own file object, whose size is known only at run
        // time.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        // Open is a static function and gets nothing but the VFS pointer, so the way back to this
        // object goes through pAppData.
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    // The real VFS becomes the default again before this one is taken out, so the default is the
    // intended one and not whichever SQLite would pick. Connections opened through the shim refer
    // to vfs_, so they must be closed before this object goes.
    ~FullDiskVfs() {
        sqlite3_vfs_register(real_, 1);
        sqlite3_vfs_unregister(&vfs_);
    }
    // SQLite keeps the address of vfs_, and pAppData holds that of the object; a copy would share
    // the registration of the original.
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    // Static because the method table is made of lambdas without captures, which see only the file
    // they are called for. The switches therefore act on every file opened through the shim, and
    // whoever sets one has to clear it again.
    static inline std::atomic<bool> full{false};
    static inline std::atomic<bool> fullShm{false};

private:
    // base has to be the first member: SQLite treats the memory as a sqlite3_file and reads the
    // method table from its start. real points to the real VFS's object in the same allocation.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    // SQLite hands over uninitialised file memory of the size announced in szOsFile. The real VFS
    // opens into the rear part, and the front part is pointed at the table that forwards to it.
    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
        auto* shim = reinterpret_cast<File*>(file);
        // The first byte after the header, still inside the allocation. With 8-byte pointers the
        // header takes 16 bytes, so the real file object begins at offset 16.
        shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
        // The real VFS is passed as the first argument, not the shim: it may keep data of its own
        // in pAppData, which the shim has replaced in its copy.
        const int opened = self->real_->xOpen(self->real_, name, shim->real, flags, outFlags);
        // SQLite closes a file whose method table is set, even if opening it failed. A null table
        // from the real VFS is therefore passed on as null, or SQLite would call xClose on a file
        // that was not opened.
        if (shim->real->pMethods == nullptr) {
            shim->base.pMethods = nullptr;
            return opened;
        }
        // One table serves all files. The copy brings along iVersion, by which SQLite decides
        // whether the shared-memory and fetch methods may be called; each entry then looks up the
        // method of the file at hand through Real, so files with different real tables still reach
        // their own.
        static sqlite3_io_methods methods = *shim->real->pMethods;
        methods.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
        methods.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
            return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
        };
        // Fails before the real file is touched, so a refused write leaves no partial data. errno
        // is set as well because the tests expect the message "No space left on device", which is
        // the text of ENOSPC and not of an SQLite code.
        methods.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
            if (full) {
                errno = ENOSPC;
                return SQLITE_FULL;
            }
            return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
        };
        methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return Real(f)->pMethods->xTruncate(Real(f), size);
        };
        methods.xSync = [](sqlite3_file* f, int syncFlags) { return Real(f)->pMethods->xSync(Real(f), syncFlags); };
        methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return Real(f)->pMethods->xFileSize(Real(f), size);
        };
        methods.xLock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); };
        methods.xUnlock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); };
        methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
        };
        methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return Real(f)->pMethods->xFileControl(Real(f), op, arg);
        };
        methods.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
        methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
        };
        // In WAL mode connections share an index through this mapping, so refusing it stops a
        // store from being opened while ordinary writes would still work. That is why it has a
        // switch apart from full.
        methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            if (fullShm) {
                errno = ENOSPC;
                return SQLITE_IOERR_SHMSIZE;
            }
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        };
        methods.xShmLock = [](sqlite3_file* f, int offset, int n, int lockFlags) {
            return Real(f)->pMethods->xShmLock(Real(f), offset, n, lockFlags);
        };
        methods.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        methods.xShmUnmap = [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); };
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
        };
        // From here on SQLite calls the forwarding table. The table is static, so the pointer
        // stays good for as long as the file is open.
        shim->base.pMethods = &methods;
        return opened;
    }

    // Belongs to SQLite and is the default found at construction; it does the actual work and is
    // put back at the end.
    sqlite3_vfs* real_;
    // Registered by address, so it must stay in place for the life of the object.
    sqlite3_vfs vfs_{};
};

// A commit that the disk refuses: SQLite rolls the transaction back itself, so the log names
// the full disk and its folder and says nothing about a rollback that has nothing left to
// undo; once there is room again the same connection stores as before.
TEST_F(TrustStoreTest, FullDiskUnderACommitIsNamedAndLeavesTheStoreUsable) {
    FullDiskVfs vfs;  // before the store opens its connection, which keeps its VFS
    auto store = CreateStore();
    // A key stored while there was room, to show that the refused commits take nothing with them.
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "kept"), kKey), CryptoResultCode::kSuccess);
    oska_test::LogCapture log;
    // One call on its own, and a transaction whose commit the disk refuses.
    const std::function<CryptoResultCode()> writes[] = {
        [&] { return store->storeSymmetricKey(*KeyId(*store, "lost"), kKey); },
        [&] {
            // Leaves before the store is written to, so a failed begin cannot turn the following
            // call into a transaction of its own.
            if (store->beginTransaction() != CryptoResultCode::kSuccess) return CryptoResultCode::kInvalidState;
            const auto stored = store->storeSymmetricKey(*KeyId(*store, "lost"), kKey);
            const auto committed = store->commitTransaction();
            // A refused commit alone needs no rollback, since SQLite has already ended the
            // transaction. The rollback is for the case that storing failed.
            if (stored != CryptoResultCode::kSuccess) store->rollbackTransaction();
            // The first failure is the one reported. If storing succeeded and the commit was
            // refused, the result is that of the commit; if storing failed, the commit's result is
            // dropped.
            return stored != CryptoResultCode::kSuccess ? stored : committed;
        },
    };
    int number = 0;
    for (const auto& write : writes) {
        // Trace 1 is the single call and trace 2 the explicit transaction.
        SCOPED_TRACE(++number);
        // Otherwise the messages of the first write would satisfy or spoil the checks of the
        // second.
        log.Clear();
        // The disk is full just for the write itself. The checks afterwards run with room again,
        // so what they show is the state the failure left behind.
        FullDiskVfs::full = true;
        EXPECT_NE(write(), CryptoResultCode::kSuccess);
        FullDiskVfs::full = false;
        EXPECT_TRUE(log.Contains("No space left on device in " + (dir_ / "state").string()))
            << (log.Texts().empty() ? std::string() : log.Texts().back());
        EXPECT_FALSE(log.Contains("cannot roll back"));
        EXPECT_FALSE(log.Contains("no transaction is active"));
        // Both halves matter: the refused key is absent, and the earlier one can still be found
        // over the same connection.
        EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "lost")), CryptoResultCode::kNotFound);
        EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "kept")), CryptoResultCode::kSuccess);
    }
    // An ordinary write after two refused commits, without reopening anything.
    EXPECT_EQ(store->storeSymmetricKey(*KeyId(*store, "later"), kKey), CryptoResultCode::kSuccess);
    EXPECT_EQ(store->beginTransaction(), CryptoResultCode::kSuccess) << "no transaction was left open";
    EXPECT_EQ(store->commitTransaction(), CryptoResultCode::kSuccess);

    // Full before a store is opened: SQLite alone would say "disk I/O error".
    FullDiskVfs::fullShm = true;
    const auto other = Manager(Settings())->createTrustStore("OTHER");
    // Switched off before any assertion, because a failing ASSERT leaves the test and the static
    // switch would stay set for the tests after it.
    FullDiskVfs::fullShm = false;
    ASSERT_TRUE(other.isError());
    EXPECT_NE(other.getError().message.find("No space left on device in " + (dir_ / "state").string()),
              std::string::npos)
        << other.getError().message;
}

// Properties are sealed values of the store itself: not items, kept when every item goes.
TEST_F(TrustStoreTest, PropertiesSurviveRemovingEveryItem) {
    // Stores one key, one record and one property, then removes all items and looks at what is
    // left, first in the listing, then in the journal and last through a second, read-only handle.
    auto store = CreateStore();
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "k"), kKey), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->storeRecord(1, std::vector<unsigned char>{1}), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->storeProperty("last_dh0_time", std::vector<unsigned char>{9, 9}), CryptoResultCode::kSuccess);
    // Refused although it is well formed: this name is not open to callers. The next one is
    // refused for its characters.
    EXPECT_EQ(store->storeProperty("kek_check", std::vector<unsigned char>{1}), CryptoResultCode::kInvalidArgument);
    EXPECT_EQ(store->storeProperty("../x", std::vector<unsigned char>{1}), CryptoResultCode::kInvalidArgument);
    // Reads of every kind first: a statement kept prepared between calls must not keep a
    // read transaction open, or the journal below could not be emptied.
    EXPECT_EQ(store->loadRecord(1).getObject(), CryptoBuffer({1}));
    EXPECT_EQ(store->isKeyPresent(*KeyId(*store, "k")), CryptoResultCode::kSuccess);
    // Two, the key and the record. The property is not counted among the items.
    EXPECT_EQ(store->listItems().getObject().size(), 2U);
    EXPECT_EQ(store->loadProperty("last_dh0_time").getObject(), CryptoBuffer({9, 9}));

    ASSERT_EQ(store->removeAllItems(), CryptoResultCode::kSuccess);
    // Removing rows alone leaves their sealed bytes in the files for a while. The purge that
    // follows is expected to empty the journal too, which the size check below measures.
    ASSERT_EQ(store->purgeRemovedItems(), CryptoResultCode::kSuccess);
    EXPECT_TRUE(store->listItems().getObject().empty());
    // The journal still exists because the store is open, but it has been cut to zero bytes.
    EXPECT_EQ(fs::file_size(DatabasePath().string() + "-wal"), 0U);
    auto reader = Manager(Settings())->openTrustStoreReadOnly("OSKA").takeObject();
    EXPECT_EQ(reader->loadProperty("last_dh0_time").getObject(), CryptoBuffer({9, 9}));
    EXPECT_EQ(reader->loadProperty("other").getCode(), CryptoResultCode::kNotFound);
}

// A deletion interrupted after the database went leaves a journal behind; a new store of
// the name never replays it.
TEST_F(TrustStoreTest, JournalLeftByAnInterruptedDeletionIsNotReplayed) {
    auto store = CreateStore();
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "old"), kKey), CryptoResultCode::kSuccess);
    // Read while the store is open: closing the last connection normally folds the journal into
    // the database and deletes it, and there would be nothing to put back.
    const std::string journal = oska_test::ReadFile(DatabasePath().string() + "-wal");
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(Manager(Settings())->deleteTrustStore("OSKA"), CryptoResultCode::kSuccess);
    // Recreates the state between the two steps of a deletion: no database, but its journal, under
    // exactly the name SQLite looks for when a database of that name is opened.
    oska_test::WriteFile(DatabasePath().string() + "-wal", journal);

    auto recreated = CreateStore();
    // The old journal held the pages with this key, so finding it here would mean that they had
    // been replayed into the new database.
    EXPECT_EQ(recreated->isKeyPresent(*KeyId(*recreated, "old")), CryptoResultCode::kNotFound);
    EXPECT_TRUE(recreated->listItems().getObject().empty());
}

// Builds whose sanitizer runtime intercepts mlock() (clang reports them with __has_feature,
// g++ with its own macros).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSKA_MLOCK_IS_A_NO_OP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is tested in an #if of its own because a preprocessor without it cannot parse its
// argument, not even after a defined() check on the same line.
#define OSKA_MLOCK_IS_A_NO_OP 1
#endif
#endif
#ifndef OSKA_MLOCK_IS_A_NO_OP
// Defined in every build, so the test below can use a plain #if on its value.
#define OSKA_MLOCK_IS_A_NO_OP 0
#endif

// Reads how much memory of this process is locked, from Linux's own account. For a line such as
// "VmLck: 4 kB" the first six characters are the label; stol skips the blanks, stops at the unit
// and gives 4. Without such a line the result is -1.
long LockedKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The unsealed key a MAC object keeps lives in locked memory while it is held, and the lock
// goes with it.
TEST(LockedKeyTest, KeyStaysInLockedMemoryWhileHeld) {
    // Taken before the key exists, since other parts of the process may already hold locked
    // memory; the checks compare with this value and not with zero.
    const long before = LockedKilobytes();
    {
        LockedKey key(kKey);
        ASSERT_TRUE(key.Valid());
        EXPECT_EQ(std::vector<unsigned char>(key.Bytes().begin(), key.Bytes().end()),
                  std::vector<unsigned char>(std::begin(kKey), std::end(kKey)));
        // A key can be valid without being locked: when the system refuses the lock the key is
        // still usable, so the test is skipped here and not failed.
        if (!key.Locked()) {
            GTEST_SKIP() << "the memory-lock limit of this machine refuses mlock";
        }
#if OSKA_MLOCK_IS_A_NO_OP
        // Their runtimes answer mlock() with success and lock nothing: locking their huge
        // shadow mappings could stall the kernel. The plain build measures the lock.
        GTEST_SKIP() << "AddressSanitizer and ThreadSanitizer make mlock() a no-op";
#endif
        // Memory is locked in whole pages, and a page has at least 4 KiB. The 32 bytes of the key
        // therefore raise the count by 4 or more.
        EXPECT_GE(LockedKilobytes(), before + 4);
    }
    // The key was destroyed at the end of the block. The count must be back exactly, as a page
    // left locked would add up with each key held.
    EXPECT_EQ(LockedKilobytes(), before);
}

// Exchanges two sealed values below the store's level. Each is intact in itself, so the test
// passes only if sealing ties a value to the name it was stored under.
TEST_F(TrustStoreTest, SealedItemsCannotBeSwappedBetweenNames) {
    auto store = CreateStore();
    auto provider = initCryptoLib(Settings()).takeObject();
    CryptoBuffer other(kKey, kKey + 32);
    // Turns the first byte from 0x01 into 0xFE, so that a and b hold different keys.
    other[0] ^= 0xFF;
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "a"), kKey), CryptoResultCode::kSuccess);
    ASSERT_EQ(store->storeSymmetricKey(*KeyId(*store, "b"), other), CryptoResultCode::kSuccess);
    // Lets go of the store's handle before another connection changes the database.
    store.reset();

    // The detour through tmp keeps the rows apart. Renaming a directly to b would give both rows
    // the name b, and the next statement would then rename both.
    ExecuteSql(DatabasePath(),
               "UPDATE items SET name = 'tmp' WHERE name = 'a'; UPDATE items SET name = 'a' WHERE name = 'b';"
               " UPDATE items SET name = 'b' WHERE name = 'tmp'");
    auto reopened = Manager(Settings())->lookupForTrustStore("OSKA").takeObject();
    auto mac = provider->createMessageAuthenticationCode(kMacTypeHmacSha256, KeyId(*reopened, "a")).takeObject();
    // The mismatch is expected when the key is used: the MAC object is obtained first, and sign
    // reports kIntegrityFailure instead of signing with the key of another name.
    EXPECT_EQ(mac->sign(primitives::AsBytes("data")).getCode(), CryptoResultCode::kIntegrityFailure);
}

TEST_F(TrustStoreTest, WrongKeyEncryptionKeyIsRefusedAndNothingIsOverwritten) {
    // Sixty-four hexadecimal digits stand for 32 bytes. One file ends in a newline and the other
    // does not, and both have to be taken as well-formed keys, or the failure would be about the
    // key file and not about the store.
    WritePrivateFile(dir_ / "right.key", std::string(64, '1') + "\n");
    WritePrivateFile(dir_ / "wrong.key", std::string(64, '2'));
    {
        auto store = Manager(Settings(dir_ / "right.key"))->createTrustStore("OSKA").takeObject();
        ASSERT_EQ(store->storeRecord(118, std::vector<unsigned char>{2, 1, 1}), CryptoResultCode::kSuccess);
    }
    // Read after the block has released the store, so the snapshot is of a database at rest and
    // can be compared byte for byte later.
    const std::string before = oska_test::ReadFile(DatabasePath());

    oska_test::LogCapture log;
    auto wrong = Manager(Settings(dir_ / "wrong.key"));
    auto lookedUp = wrong->lookupForTrustStore("OSKA");
    ASSERT_EQ(lookedUp.getCode(), CryptoResultCode::kWrongKeyEncryptionKey);
    EXPECT_NE(lookedUp.getError().message.find("different key-encryption key"), std::string::npos);
    // Creation must not treat a store it cannot unseal as absent and start afresh, because that
    // would destroy what the right key can still read.
    EXPECT_EQ(wrong->createTrustStore("OSKA").getCode(), CryptoResultCode::kWrongKeyEncryptionKey);
    EXPECT_TRUE(log.Contains("CryptoLib: trust store 'OSKA' was sealed under a different key-encryption key",
                             hvl_logging::EHVLLogLevel::kError));
    EXPECT_EQ(oska_test::ReadFile(DatabasePath()), before);

    // The failed attempts have changed nothing: the right key opens the store and finds the
    // record.
    auto right = Manager(Settings(dir_ / "right.key"))->lookupForTrustStore("OSKA").takeObject();
    EXPECT_EQ(right->loadRecord(118).getObject(), CryptoBuffer({2, 1, 1}));
}

// Each case prepares a file at the store's path, takes its bytes and then tries both to look the
// store up and to create it. Both must give the same refusal and leave the bytes alone.
TEST_F(TrustStoreTest, DamagedOrForeignDatabasesAreRefusedWithoutOverwriting) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        CryptoResultCode expected;
    };
    const std::vector<Case> cases = {
        {"garbage", [](const fs::path& p) { oska_test::WriteFile(p, std::string(8192, '\x5a')); },
         CryptoResultCode::kCorruptStore},
        {"foreign database",
         [](const fs::path& p) { ExecuteSql(p, "CREATE TABLE other (x); INSERT INTO other VALUES (1)"); },
         CryptoResultCode::kCorruptStore},
        {"newer schema",
         [this](const fs::path&) {
             // Starts from a genuine store so that the schema number is the one thing wrong with
             // it. CreateStore writes to the same path as the one passed in, which is why the
             // parameter has no name.
             CreateStore();
             ExecuteSql(DatabasePath(), "PRAGMA user_version = 99");
         },
         CryptoResultCode::kUnsupportedSchemaVersion},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Also removes the key file a previous case generated. The folder is made again right
        // after, because the cases write straight into it.
        fs::remove_all(dir_ / "state");
        fs::create_directories(dir_ / "state");
        testCase.make(DatabasePath());
        const std::string before = oska_test::ReadFile(DatabasePath());
        auto manager = Manager(Settings());
        auto lookedUp = manager->lookupForTrustStore("OSKA");
        EXPECT_EQ(lookedUp.getCode(), testCase.expected);
        // An error must carry a message. If the lookup had succeeded the expression gives true and
        // the check fails, without getError() being called on a success.
        EXPECT_FALSE(lookedUp.isError() ? lookedUp.getError().message.empty() : true);
        EXPECT_EQ(manager->createTrustStore("OSKA").getCode(), testCase.expected);
        EXPECT_EQ(oska_test::ReadFile(DatabasePath()), before);
    }
}

// Works on the database class itself, because the list of schema steps can be passed in there and
// a step can be added that the library does not have.
TEST_F(TrustStoreTest, OlderSchemaIsMigratedForwardInOneTransaction) {
    const fs::path path = dir_ / "migrate.sqlite";
    const CryptoBuffer kek(kKey, kKey + 32);
    // The first 16 bytes of kKey, so that the secret differs from the key that seals it.
    const CryptoBuffer secret(kKey, kKey + 16);
    {
        auto v1 = TrustStoreDatabase::Open(path, "M", kek, true).takeObject();
        ASSERT_EQ(v1->SchemaVersion(), 1);
        // The change holds a pointer to the secret, which therefore has to live until Apply has
        // returned.
        const ItemChange change{ItemKind::kSymmetricKey, "k", &secret};
        ASSERT_EQ(v1->Apply({&change, 1}).getCode(), CryptoResultCode::kSuccess);
    }
    auto schema = TrustStoreSchema();
    // The first statement is valid and the second is not, so the step fails after it has already
    // made a table. That partial work is what has to be undone.
    schema.push_back({2, "CREATE TABLE extra (x); CREATE TABLE broken (; "});
    EXPECT_EQ(TrustStoreDatabase::Open(path, "M", kek, false, schema).getCode(), CryptoResultCode::kStorageFailure);
    {
        // Opened with the library's own steps again: the version was not raised by the failed
        // attempt, and the item is still there.
        auto stillV1 = TrustStoreDatabase::Open(path, "M", kek, false).takeObject();
        EXPECT_EQ(stillV1->SchemaVersion(), 1);
        EXPECT_EQ(stillV1->Has(ItemKind::kSymmetricKey, "k").getCode(), CryptoResultCode::kSuccess);
    }

    // Creates the same table as the broken step did. Had that table survived the failure, this
    // statement would fail because the name is taken.
    schema.back() = {2, "CREATE TABLE extra (x)"};
    oska_test::LogCapture log;
    auto migrated = TrustStoreDatabase::Open(path, "M", kek, false, schema);
    ASSERT_FALSE(migrated.isError()) << migrated.getError().message;
    EXPECT_EQ(migrated.getObject()->SchemaVersion(), 2);
    // The secret is unsealed after the migration, which shows more than that its row exists.
    EXPECT_EQ(migrated.getObject()->Get(ItemKind::kSymmetricKey, "k").getObject(), secret);
    EXPECT_TRUE(log.Contains("migrated from schema version 1 to 2"));
}

// A new store appears whole or not at all: built under a name of its own and linked into
// place already in WAL mode, so its first open switches nothing; a creation that fails leaves
// neither the store nor its temporary file behind.
TEST_F(TrustStoreTest, NewStoreAppearsWholeAndInWalModeOrNotAtAll) {
    const fs::path path = dir_ / "new.sqlite";
    const CryptoBuffer kek(kKey, kKey + 32);
    // Lists whatever begins with the store's file name, so a temporary file or a -wal or -shm left
    // beside it shows up along with the database.
    const auto filesOfTheStore = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.Path())) {
            if (entry.path().filename().string().rfind("new.sqlite", 0) == 0) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    };
    auto schema = TrustStoreSchema();
    // A valid first step followed by a broken one, so that creation fails once work on the new
    // database has begun.
    schema.push_back({2, "CREATE TABLE broken (; "});
    EXPECT_EQ(TrustStoreDatabase::Open(path, "N", kek, true, schema).getCode(), CryptoResultCode::kStorageFailure);
    EXPECT_TRUE(filesOfTheStore().empty());

    {
        auto created = TrustStoreDatabase::Open(path, "N", kek, true);
        ASSERT_FALSE(created.isError()) << created.getError().message;
        EXPECT_EQ(created.getObject()->SchemaVersion(), 1);
    }
    // Exactly one file after closing: no temporary name, and no side files either.
    EXPECT_EQ(filesOfTheStore(), std::vector<std::string>{"new.sqlite"});
    // WAL in the file itself (header bytes 18 and 19 are 2), before any write of a later open.
    const std::string header = oska_test::ReadFile(path).substr(0, 20);
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(header.substr(18, 2), std::string("\x02\x02"));
    EXPECT_EQ(Mode(path), 0600u);
    auto reopened = TrustStoreDatabase::Open(path, "N", kek, false);
    ASSERT_FALSE(reopened.isError()) << reopened.getError().message;
    EXPECT_EQ(reopened.getObject()->SchemaVersion(), 1);
}

TEST_F(TrustStoreTest, KeyEncryptionKeyComesFromFileCredentialOrAGeneratedFile) {
    // Thirty-two raw bytes, the other accepted form beside hexadecimal text.
    const std::string rawKey(32, '\x07');
    fs::create_directories(dir_ / "credentials");
    WritePrivateFile(dir_ / "credentials" / "oska-trust-store-key", rawKey);
    {
        auto store = Manager(Settings({}, dir_ / "credentials"))->createTrustStore("OSKA");
        ASSERT_FALSE(store.isError()) << store.getError().message;
    }
    // The credential was used, so no key file was generated next to it.
    EXPECT_FALSE(fs::exists(dir_ / "state" / "trust-store.key"));
    // The same bytes given as a key file open the store made with the credential: what counts is
    // the key, not the setting it came from.
    EXPECT_FALSE(
        Manager(Settings(dir_ / "credentials" / "oska-trust-store-key"))->lookupForTrustStore("OSKA").isError());

    // A missing credential falls back to the generated key file, which does not fit.
    EXPECT_EQ(Manager(Settings({}, dir_ / "nowhere"))->lookupForTrustStore("OSKA").getCode(),
              CryptoResultCode::kWrongKeyEncryptionKey);
    // The lookup failed, yet the fallback has generated its key file on the way, and with private
    // mode.
    EXPECT_EQ(Mode(dir_ / "state" / "trust-store.key"), 0600u);

    // Good content, 64 hexadecimal digits, under a mode that lets others read it. short.key below
    // is the reverse, a private file with too little in it, so each is refused for one reason
    // alone.
    oska_test::WriteFile(dir_ / "open.key", std::string(64, 'f'));
    fs::permissions(dir_ / "open.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    WritePrivateFile(dir_ / "short.key", "0123");
    for (const char* name : {"open.key", "short.key", "absent.key"}) {
        auto result = Manager(Settings(dir_ / name))->createTrustStore("OTHER");
        EXPECT_EQ(result.getCode(), CryptoResultCode::kKeyEncryptionKeyUnavailable) << name;
    }
    // The key is obtained before the database is made, so a refused key leaves no empty store
    // behind.
    EXPECT_FALSE(fs::exists(DatabasePath("OTHER")));
}

// The start-up check follows the same order as the key's use and names the setting that led
// to an unusable key; it makes nothing, and a state-directory key not made yet is fine.
TEST_F(TrustStoreTest, KeyEncryptionKeyCheckNamesTheSettingThatLeadsToAnUnusableKey) {
    // Lays out one folder for each situation. good/state is left without a key file, so cases
    // using it can show that a bad key in a preferred setting is reported and not passed over in
    // favour of a generated one.
    fs::create_directories(dir_ / "good" / "state");
    WritePrivateFile(dir_ / "good" / "oska-trust-store-key", std::string(64, 'a') + "\n");
    fs::create_directories(dir_ / "stand-in");
    WritePrivateFile(dir_ / "stand-in" / "oska-trust-store-key", kTrustStoreKeyCredentialAbsent);
    fs::create_directories(dir_ / "short-state");
    WritePrivateFile(dir_ / "short-state" / "trust-store.key", std::string(16, 'k'));
    oska_test::WriteFile(dir_ / "open.key", std::string(32, 'k'));
    // Owner and group may read: 0400 and 0040 make the 0440 that the message is expected to quote.
    fs::permissions(dir_ / "open.key", fs::perms::owner_read | fs::perms::group_read);
    struct Case {
        const char* what;
        CryptoSettings settings;
        std::string error;  // empty: usable
    };
    // The combinations also fix the order of preference. The hexadecimal credential is paired with
    // a state folder whose own key is too short, so it passes only if the credential wins; the key
    // file others may read is paired with a good credential, so it fails only if the explicit file
    // wins and nothing falls back.
    const Case cases[] = {
        {"nothing made yet", CryptoSettings{dir_ / "empty-state", {}, dir_ / "no-credentials", {}}, ""},
        {"hexadecimal credential", CryptoSettings{dir_ / "short-state", {}, dir_ / "good", {}}, ""},
        {"stand-in credential", CryptoSettings{dir_ / "good" / "state", {}, dir_ / "stand-in", {}},
         "CREDENTIALS_DIRECTORY=" + (dir_ / "stand-in").string() + ": " +
             (dir_ / "stand-in" / "oska-trust-store-key").string() + " is the unit's stand-in"},
        {"short generated key", CryptoSettings{dir_ / "short-state", {}, {}, {}},
         "OSKA_STATE_DIR=" + (dir_ / "short-state").string() + ": key file " +
             (dir_ / "short-state" / "trust-store.key").string() + " holds 16 bytes"},
        {"key file others may read", CryptoSettings{dir_ / "good" / "state", dir_ / "open.key", dir_ / "good", {}},
         "OSKA_TRUST_STORE_KEY_FILE=" + (dir_ / "open.key").string() + ": key file " + (dir_ / "open.key").string() +
             " is accessible by group or others (mode 0440)"},
        {"missing key file", CryptoSettings{dir_ / "good" / "state", dir_ / "absent.key", {}, {}},
         "OSKA_TRUST_STORE_KEY_FILE=" + (dir_ / "absent.key").string() + ": trust store key: cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = CheckKeyEncryptionKey(c.settings);
        // Fatal on a mismatch, so the code below does not ask a successful result for its error.
        ASSERT_EQ(checked.isError(), !c.error.empty()) << (checked.isError() ? checked.getError().message : "");
        if (checked.isError()) {
            // rfind from position 0 looks at the very beginning only, so this is a prefix test:
            // the message must start with the setting to blame and may go on with more detail.
            EXPECT_EQ(checked.getError().message.rfind(c.error, 0), 0u) << checked.getError().message;
        }
    }
    // The first case named this folder; checking has not made it.
    EXPECT_FALSE(fs::exists(dir_ / "empty-state"));
}

// One manager keeps the key while its file is unchanged and reads it again when an operator
// replaces the file or changes its mode, from the next open on.
TEST_F(TrustStoreTest, KeyEncryptionKeyIsReadAgainWhenItsFileChanges) {
    const fs::path keyFile = dir_ / "kek";
    // Writes the new key aside and renames it over the old one, as a careful replacement is done.
    // The path then names another file, and no reader can meet a half-written key.
    const auto replace = [&](const std::string& content) {
        WritePrivateFile(dir_ / "kek.new", content);
        fs::rename(dir_ / "kek.new", keyFile);
    };
    replace(std::string(32, '\x07'));
    // One manager for all cases on purpose: a fresh one would read the key anyway and could not
    // show that a remembered key is dropped.
    auto manager = Manager(Settings(keyFile));
    ASSERT_FALSE(manager->createTrustStore("OSKA").isError());
    struct Case {
        const char* name;
        std::function<void()> change;
        // The cases run in order, and each starts from the file the one before it left. The store
        // itself was sealed under 32 bytes of 0x07, so that key opens it and any other well-formed
        // one is a wrong key.
        CryptoResultCode opened;
    };
    const Case cases[] = {
        {"unchanged", [] {}, CryptoResultCode::kSuccess},
        {"replaced by another key", [&] { replace(std::string(32, '\x08')); },
         CryptoResultCode::kWrongKeyEncryptionKey},
        {"replaced by the right key again", [&] { replace(std::string(32, '\x07')); }, CryptoResultCode::kSuccess},
        {"rewritten in place", [&] { oska_test::WriteFile(keyFile, std::string(64, 'a').append("\n")); },
         CryptoResultCode::kWrongKeyEncryptionKey},
        {"back, then opened to others",
         [&] {
             // Puts the right key back and opens the store once, so the manager has a good key in
             // hand. Then the mode alone changes from 0600 to 0604; the content is still right,
             // and the next open must be refused all the same.
             replace(std::string(32, '\x07'));
             ASSERT_FALSE(manager->lookupForTrustStore("OSKA").isError());
             fs::permissions(keyFile, fs::perms::others_read, fs::perm_options::add);
         },
         CryptoResultCode::kKeyEncryptionKeyUnavailable},
        {"removed", [&] { fs::remove(keyFile); }, CryptoResultCode::kKeyEncryptionKeyUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // The second use has no change before it, so it shows that the answer stays the same when
        // the manager meets an unchanged file, be it a success or a failure.
        for (int use = 0; use < 2; ++use) {
            EXPECT_EQ(manager->lookupForTrustStore("OSKA").getCode(), c.opened);
        }
    }
}

// The key-encryption key wrapped by an RSA key of a TPM, as the provisioning tool makes both:
// the stores open through that TPM, sealed under exactly the key it unwraps, and the wrapped
// file is of no use without it. The start-up check names the TPM key setting for each way the
// key cannot be had.
TEST_F(TrustStoreTest, WrappedKeyEncryptionKeyIsUsableOnlyThroughItsTpm) {
    // Where no software TPM can be run the test is skipped with the reason, not failed.
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const oska_test::SoftwareTpm tpm;
    // A second, independent TPM, needed to show that a key wrapped for the first cannot be
    // unwrapped elsewhere.
    const oska_test::SoftwareTpm other;
    ASSERT_TRUE(tpm.Started() && other.Started());
    const fs::path wrapped = dir_ / "kek" / "trust-store.key";
    // The tool puts the TPM key next to the wrapped file, under the same name with this suffix.
    const std::string tpmKey = wrapped.string() + ".tss2.pem";
    ASSERT_TRUE(oska_test::RunCommand(std::string(OSKA_PROVISION_TOOL) + " --out '" + (dir_ / "pki").string() +
                                      "' --tpm-tcti '" + tpm.Tcti() + "' --trust-store-key-tpm '" + wrapped.string() +
                                      "' >/dev/null 2>&1"));
    EXPECT_EQ(Mode(wrapped), 0600u);
    EXPECT_EQ(Mode(tpmKey), 0600u);
    // Before this process connects to the TPMs (each serves one connection): the key the TPM
    // unwraps, through the openssl tool, and keys that do not fit.
    const fs::path raw = dir_ / "raw.key";
    // Unwraps the key without the library: sed drops the BEGIN and END lines, base64 gives the
    // ciphertext, and openssl decrypts it through the TPM provider. The umask makes the result
    // private, which matters because raw.key serves as a key file below and would be refused if
    // others could read it.
    ASSERT_TRUE(oska_test::RunCommand(
        "umask 077 && sed '1d;$d' '" + wrapped.string() + "' | openssl base64 -d > '" + (dir_ / "cipher").string() +
        "' && " + tpm.ShellEnvironment() + "openssl pkeyutl -provider tpm2 -provider default -decrypt -inkey '" +
        tpmKey + "' -in '" + (dir_ / "cipher").string() + "' -out '" + raw.string() + "' 2>/dev/null"));
    ASSERT_EQ(fs::file_size(raw), 32u);
    const fs::path otherKey = dir_ / "other.tss2.pem";
    ASSERT_TRUE(other.MakeRsaKey(otherKey));
    const fs::path shortPlain = dir_ / "short.plain";
    WritePrivateFile(shortPlain, std::string(16, 'k'));
    // Wrapped correctly by the right TPM, but only 16 bytes long, so the fault appears after
    // unwrapping and not before.
    ASSERT_TRUE(tpm.Wrap(tpmKey, shortPlain, dir_ / "short.wrapped"));

    // Goes through CryptoSettings::Read, so the setting names in the expected messages are the
    // ones actually read. The environment variable is set at the same time because the provider
    // takes the TPM's address from there.
    const auto settings = [&](const std::string& tcti, const std::string& key, const fs::path& keyFile,
                              const fs::path& state) {
        ::setenv("TPM2OPENSSL_TCTI", tcti.c_str(), 1);  // read by the provider at its first use per TPM
        auto read = CryptoSettings::Read(oska_test::SettingsTable({{"OSKA_STATE_DIR", state.string()},
                                                                   {"OSKA_TRUST_STORE_KEY_FILE", keyFile.string()},
                                                                   {"OSKA_TPM_TCTI", tcti},
                                                                   {"OSKA_TRUST_STORE_KEY_TPM_KEY", key}}));
        EXPECT_FALSE(read.isError()) << read.getError().message;
        return read.takeObject();
    };
    const auto good = settings(tpm.Tcti(), tpmKey, wrapped, dir_ / "state");
    // The key is checked before any store exists, as at start-up.
    ASSERT_FALSE(CheckKeyEncryptionKey(good).isError()) << CheckKeyEncryptionKey(good).getError().message;
    {
        auto store = Manager(good)->createTrustStore("OSKA");
        ASSERT_FALSE(store.isError()) << store.getError().message;
        ASSERT_EQ(store.getObject()->storeRecord(118, std::vector<unsigned char>{2, 1, 1}), CryptoResultCode::kSuccess);
    }
    EXPECT_EQ(Manager(good)->lookupForTrustStore("OSKA").takeObject()->loadRecord(118).getObject(),
              CryptoBuffer({2, 1, 1}));
    // Sealed under the unwrapped key itself; the wrapped file is no key of its own.
    EXPECT_EQ(Manager(Settings(raw))->lookupForTrustStore("OSKA").takeObject()->loadRecord(118).getObject(),
              CryptoBuffer({2, 1, 1}));
    // Given as an ordinary key file, the wrapped text is neither 32 raw bytes nor 64 digits, so it
    // is refused as a key and not tried as a wrong one.
    EXPECT_EQ(Manager(Settings(wrapped))->lookupForTrustStore("OSKA").getCode(),
              CryptoResultCode::kKeyEncryptionKeyUnavailable);

    const std::string text = oska_test::ReadFile(wrapped);
    // Overwrites the first four characters after the BEGIN line; the exclamation mark is not in
    // the base64 alphabet.
    WritePrivateFile(dir_ / "garbled", std::string(text).replace(text.find('\n') + 1, 4, "!!!!"));
    // Cuts the text just before its END line, as an incomplete copy would.
    WritePrivateFile(dir_ / "no-end", text.substr(0, text.find("-----END")));
    WritePrivateFile(dir_ / "trailing", text + "more\n");
    // 172 base64 characters decode to 172 / 4 * 3 = 129 bytes, while the TPM key unwraps blocks of
    // 256. The format is right, so the length is what gets reported.
    WritePrivateFile(dir_ / "short-block", "-----BEGIN OSKA WRAPPED TRUST STORE KEY-----\n" + std::string(172, 'A') +
                                               "\n-----END OSKA WRAPPED TRUST STORE KEY-----\n");
    // The key of the ECU certificate made by the same tool in the same TPM: it can be loaded but
    // is not an RSA key, and so cannot unwrap anything.
    const std::string ecuKey = (dir_ / "pki" / "zeph" / "ECU_BASE_CERT.tss2.pem").string();
    const std::string unwrapped = "wrapped key file " + wrapped.string() + " cannot be unwrapped: ";
    // Every case points to an empty state folder, so no key found there can hide the fault that is
    // meant.
    struct Case {
        const char* what;
        std::string tcti;
        std::string key;
        fs::path keyFile;
        std::string error;  // after "OSKA_TRUST_STORE_KEY_TPM_KEY=<key>: "
    };
    // The other TPM comes last: the provider reads its variable once per TPM. An absent TPM is
    // left to the service's process test: OpenSSL keeps what the provider allocated when its
    // start fails, which LeakSanitizer builds report at this process's exit.
    const Case cases[] = {
        {"another TPM's key", tpm.Tcti(), otherKey.string(), wrapped,
         unwrapped + "no key '" + otherKey.string() + "' in the TPM at '" + tpm.Tcti() + "'"},
        {"no RSA key", tpm.Tcti(), ecuKey, wrapped, unwrapped + "TPM key '" + ecuKey + "' is not an RSA key"},
        {"no key at the handle", tpm.Tcti(), "handle:0x81000001", wrapped,
         unwrapped + "no key 'handle:0x81000001' in the TPM"},
        {"raw key file", tpm.Tcti(), tpmKey, raw,
         "wrapped key file " + raw.string() + " does not begin with -----BEGIN OSKA WRAPPED TRUST STORE KEY-----"},
        {"garbled base64", tpm.Tcti(), tpmKey, dir_ / "garbled",
         "wrapped key file " + (dir_ / "garbled").string() + " is not one -----BEGIN"},
        {"no end line", tpm.Tcti(), tpmKey, dir_ / "no-end",
         "wrapped key file " + (dir_ / "no-end").string() + " is not one -----BEGIN"},
        {"trailing text", tpm.Tcti(), tpmKey, dir_ / "trailing",
         "wrapped key file " + (dir_ / "trailing").string() + " holds more than its one block"},
        {"short block", tpm.Tcti(), tpmKey, dir_ / "short-block",
         "wrapped key file " + (dir_ / "short-block").string() + " cannot be unwrapped: 129 bytes wrapped, but " +
             "TPM key '" + tpmKey + "' unwraps blocks of 256"},
        {"not a 32-byte key", tpm.Tcti(), tpmKey, dir_ / "short.wrapped",
         "wrapped key file " + (dir_ / "short.wrapped").string() + " unwraps to 16 bytes, not a 32-byte key"},
        {"nothing provisioned",
         tpm.Tcti(),
         tpmKey,
         {},
         "no wrapped trust store key: " + (dir_ / "empty-state" / "trust-store.key").string() + " does not exist"},
        {"the other TPM", other.Tcti(), otherKey.string(), wrapped,
         unwrapped + "the TPM does not unwrap it with key '" + otherKey.string() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = CheckKeyEncryptionKey(settings(c.tcti, c.key, c.keyFile, dir_ / "empty-state"));
        ASSERT_TRUE(checked.isError());
        // The full prefix is compared, setting and TPM key first, so that an operator can tell
        // from the start of the message which value to look at.
        EXPECT_EQ(checked.getError().message.rfind("OSKA_TRUST_STORE_KEY_TPM_KEY=" + c.key + ": " + c.error, 0), 0u)
            << checked.getError().message;
    }
    EXPECT_FALSE(fs::exists(dir_ / "empty-state")) << "nothing is made for a wrapped key";
}

// Reads settings from tables made up here, so the outcome does not depend on the environment the
// tests run in.
TEST(CryptoSettingsTest, ValuesMustBeAbsolutePathsAndDefaultsAreSafe) {
    auto defaults = CryptoSettings::Read(oska_test::SettingsTable({})).takeObject();
    EXPECT_EQ(defaults.stateDirectory, "/var/lib/oska-session-service");
    EXPECT_EQ(defaults.zephDirectory, "/var/lib/oska-session-service/zeph");
    EXPECT_TRUE(defaults.keyFile.empty());

    auto relative = CryptoSettings::Read(oska_test::SettingsTable({{"OSKA_STATE_DIR", "relative/dir"}}));
    ASSERT_EQ(relative.getCode(), CryptoResultCode::kInvalidArgument);
    // The message has to name the variable at fault, since several settings take a path.
    EXPECT_NE(relative.getError().message.find("OSKA_STATE_DIR"), std::string::npos);
    // Without settings the library has no stores to offer.
    EXPECT_EQ(initCryptoLib().getObject()->createTrustStoreManager().getCode(), CryptoResultCode::kInvalidArgument);
}

// An empty value counts as unset. Other spellings are refused and not taken as soft, so STRICT in
// capitals gives an error instead of quietly weakening the check.
TEST(CryptoSettingsTest, RevocationPolicyIsSoftByDefaultAndOnlyStrictOrSoft) {
    struct Case {
        const char* value;  // null: unset
        bool valid;
        bool strict;
    };
    for (const Case& c : {Case{nullptr, true, false}, Case{"", true, false}, Case{"soft", true, false},
                          Case{"strict", true, true}, Case{"STRICT", false, false}, Case{"hard", false, false}}) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        auto settings =
            CryptoSettings::Read(c.value == nullptr ? oska_test::SettingsTable({})
                                                    : oska_test::SettingsTable({{"OSKA_CRL_POLICY", c.value}}));
        // Fatal on a mismatch, because each branch below reads from the result what only a success
        // or only a failure has.
        ASSERT_EQ(!settings.isError(), c.valid);
        if (c.valid) {
            EXPECT_EQ(settings.getObject().strictRevocation, c.strict);
        } else {
            EXPECT_NE(settings.getError().message.find("OSKA_CRL_POLICY"), std::string::npos);
        }
    }
}

using ZephStoreTest = TrustStoreTest;

// Runs on the same fixture as the tests above, under another suite name. The files come from the
// provisioning tool, so this also shows that the store reads what the tool writes.
TEST_F(ZephStoreTest, ProvisionedIdentityIsReadAndItsChainSplit) {
    const auto zephDir = oska_test::ProvisionedPki::ColonAddress() / "zeph";
    auto provider = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, zephDir}).takeObject();
    auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    auto chain = zeph->loadCertificateForKeyPair(*zeph->makeKeyId("ECU_BASE_CERT").takeObject());
    ASSERT_FALSE(chain.isError()) << chain.getError().message;
    EXPECT_FALSE(zeph->loadPrivateKey(*zeph->makeKeyId("ECU_BASE_CERT").takeObject()).isError());
    EXPECT_FALSE(zeph->loadCertificate(*zeph->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject()).isError());
    // A valid name without a file gives kNotFound, unlike a malformed name, which is an invalid
    // argument.
    EXPECT_EQ(zeph->loadCertificate(*zeph->makeCertId("MISSING").takeObject()).getCode(), CryptoResultCode::kNotFound);

    auto handler = provider->createCertificateHandler().takeObject();
    auto certificates = handler->splitCertificatesChain(chain.getObject());
    ASSERT_FALSE(certificates.isError());
    // The chain starts with the ECU's own certificate, followed by the authority that issued it.
    // That authority was issued by the root, which is not part of the chain and is loaded by its
    // own name above.
    ASSERT_EQ(certificates.getObject().size(), 2u);
    // The colons belong to the common name and must come through unchanged.
    EXPECT_EQ(handler->getCertificateIssuerCommonName(certificates.getObject()[0]).getObject(), "WVW1234567:1A:2B");
    EXPECT_EQ(handler->getCertificateSubjectCommonName(certificates.getObject()[0]).getObject(), "ECU WVW1234567");
    EXPECT_EQ(handler->getCertificateIssuerCommonName(certificates.getObject()[1]).getObject(),
              "OSKA Test Product PKI Root");
    // Input without any certificate is an error and not an empty chain, so a caller cannot mistake
    // it for one with nothing to verify.
    EXPECT_EQ(handler->splitCertificatesChain(primitives::AsBytes("no certificate")).getCode(),
              CryptoResultCode::kInvalidArgument);

    // The ZEPH folder is not created on demand: a missing one is reported.
    auto missing = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, dir_ / "absent"}).takeObject();
    EXPECT_EQ(missing->createTrustStoreManager().takeObject()->lookupForZEPHStore().getCode(),
              CryptoResultCode::kNotFound);
}

TEST_F(ZephStoreTest, RevocationListsMadeByTheProvisioningToolAreReadByNameAndInNameOrder) {
    // The lists go into the ZEPH store and their numbers beside the CA keys: a copy of its own.
    const auto out = oska_test::ProvisionedPki::Copy(oska_test::ProvisionedPki::Default(), dir_ / "pki");
    const auto zephDir = out / "zeph";
    auto provider = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, zephDir}).takeObject();
    auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    // A store without lists is a normal state and gives an empty result, not an error.
    EXPECT_TRUE(zeph->revocationListNames().getObject().empty());

    const std::string tool = std::string(OSKA_PROVISION_TOOL) + " --out " + out.string();
    ASSERT_TRUE(oska_test::RunCommand(tool + " --crl root >/dev/null"));
    ASSERT_TRUE(oska_test::RunCommand(tool + " --crl backend-ca --revoke " +
                                      (out / "backend" / "agent.chain.pem").string() + " --crl-days 7 >/dev/null"));
    // The tool must signal an unknown authority by its exit status.
    EXPECT_FALSE(oska_test::RunCommand(tool + " --crl nobody 2>/dev/null"));
    // Only *.crl and *.crl.pem count: not a list being written, a hidden file or anything else.
    oska_test::WriteFile(zephDir / "a.crl", "DER bytes");
    // One near miss for each part of the rule: a further suffix, a leading dot, another type, and
    // the bare word without a dot.
    for (const char* other : {"b.crl.tmp", ".c.crl", "d.pem", "crl"}) {
        oska_test::WriteFile(zephDir / other, "ignored");
    }
    auto names = zeph->revocationListNames();
    ASSERT_FALSE(names.isError()) << names.getError().message;
    // a.crl was written last and still comes first, so the order is that of the names and not of
    // creation.
    EXPECT_EQ(names.getObject(), (std::vector<std::string>{"a.crl", "backend-ca.crl.pem", "root.crl.pem"}));
    // Returns the error message in place of the content, so a failed comparison shows why the list
    // could not be read.
    const auto text = [&](const std::string& name) {
        auto content = zeph->loadRevocationList(name);
        return content.isError() ? content.getError().message
                                 : std::string(content.getObject().begin(), content.getObject().end());
    };
    EXPECT_EQ(text("a.crl"), "DER bytes");
    for (const char* name : {"backend-ca.crl.pem", "root.crl.pem"}) {
        EXPECT_EQ(text(name).rfind("-----BEGIN X509 CRL-----", 0), 0u) << name;
    }
    // Only names of list files, never one reaching out of the store.
    for (const char* other : {"b.crl.tmp", "../a.crl", ".c.crl"}) {
        // Loading applies the same rule to a name as listing does, so a file that is not listed
        // cannot be fetched by asking for it directly. The first and third of these files exist,
        // so the refusal is about the name.
        EXPECT_EQ(zeph->loadRevocationList(other).getCode(), CryptoResultCode::kInvalidArgument) << other;
    }
}

// Lists are public and may be long: read in full up to their own bound, far above the 1 MiB
// of the secret files, and refused with the file named beyond it.
TEST_F(ZephStoreTest, RevocationListsAreReadUpToTheirOwnBound) {
    const auto zephDir = dir_ / "zeph";
    fs::create_directories(zephDir);
    auto provider = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, zephDir}).takeObject();
    auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    // Five MiB, clearly above the 1 MiB limit of the secret files and well below the limit for
    // lists.
    oska_test::WriteFile(zephDir / "long.crl", std::string(std::size_t{5} * 1024 * 1024, 'x'));
    auto content = zeph->loadRevocationList("long.crl");
    ASSERT_FALSE(content.isError()) << content.getError().message;
    EXPECT_EQ(content.getObject().size(), std::size_t{5} * 1024 * 1024);

    // One byte past the limit, 64 * 1024 * 1024 + 1 = 67108865, to pin the boundary.
    fs::resize_file(zephDir / "long.crl", kMaxRevocationListBytes + 1);  // sparse: no 64 MiB written
    auto tooLong = zeph->loadRevocationList("long.crl");
    ASSERT_TRUE(tooLong.isError());
    EXPECT_EQ(tooLong.getCode(), CryptoResultCode::kInvalidArgument);
    EXPECT_NE(tooLong.getError().message.find((zephDir / "long.crl").string() + " is too large: more than 67108864"),
              std::string::npos)
        << tooLong.getError().message;
}

// A version answers "did this change since?" with one status per file: it moves whenever an
// operator replaces, rewrites, adds or removes a file, and only then.
TEST_F(ZephStoreTest, ContentVersionsMoveWithTheFilesAndOnlyThen) {
    const auto zephDir = dir_ / "zeph";
    fs::create_directories(zephDir);
    // Copied into the fixture's folder because the cases overwrite these files, and the
    // provisioned originals are used by other tests too.
    for (const char* name : {"ECU_BASE_CERT.key.pem", "ECU_BASE_CERT.chain.pem", "PRODUCT_PKI_ROOT_CERT.cert.pem"}) {
        fs::copy_file(oska_test::ProvisionedPki::Default() / "zeph" / name, zephDir / name);
    }
    auto provider = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, zephDir}).takeObject();
    auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    const auto key = zeph->makeKeyId("ECU_BASE_CERT").takeObject();
    const auto root = zeph->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject();
    using Versions = std::array<std::optional<ContentVersion>, 3>;
    // Takes the three versions in the order in which the cases list their expectations: key pair,
    // root certificate, revocation lists.
    const auto versions = [&]() -> Versions {
        return {zeph->keyPairVersion(*key), zeph->certificateVersion(*root), zeph->revocationListsVersion()};
    };
    // The temporary file and the rename both change the folder's entries, whereas writing to an
    // existing file does not. The expected results below depend on this difference.
    const auto replace = [&](const char* name, const std::string& content) {
        oska_test::WriteFile(zephDir / (std::string(name) + ".tmp"), content);
        fs::rename(zephDir / (std::string(name) + ".tmp"), zephDir / name);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        // The version of the lists also follows the folder. Replacing the key or the root through
        // a rename therefore moves it too, while rewriting the chain in place leaves it alone. An
        // extra move merely costs a reload; a missed one would leave an old list in use.
        std::array<bool, 3> moved;  // key pair, root, lists
    };
    const Case cases[] = {
        {"nothing", [] {}, {false, false, false}},
        {"list added", [&] { replace("a.crl", "list"); }, {false, false, true}},
        {"list rewritten in place",
         [&] { oska_test::WriteFile(zephDir / "a.crl", "longer list"); },
         {false, false, true}},
        {"list replaced", [&] { replace("a.crl", "other list"); }, {false, false, true}},
        {"list removed", [&] { fs::remove(zephDir / "a.crl"); }, {false, false, true}},
        {"chain rewritten in place",
         [&] { oska_test::WriteFile(zephDir / "ECU_BASE_CERT.chain.pem", "new chain"); },
         {true, false, false}},
        {"key replaced", [&] { replace("ECU_BASE_CERT.key.pem", "new key"); }, {true, false, true}},
        {"root replaced", [&] { replace("PRODUCT_PKI_ROOT_CERT.cert.pem", "new root"); }, {false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since the cases build on one another's files and just the step
        // between the two readings is judged.
        const Versions before = versions();
        c.change();
        const Versions after = versions();
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_TRUE(after[i].has_value()) << i;
            // Compares whether the version moved with whether it should have, so an unexpected
            // move fails as well as a missing one.
            EXPECT_EQ(*after[i] != *before[i], c.moved[i]) << i;
        }
    }
    // A missing file has no version: the caller loads, and gets the load's error.
    fs::remove(zephDir / "ECU_BASE_CERT.key.pem");
    // The chain file is still there, so one missing half is enough for the pair to have no
    // version.
    EXPECT_FALSE(zeph->keyPairVersion(*key).has_value());
    EXPECT_FALSE(zeph->certificateVersion(*zeph->makeCertId("MISSING").takeObject()).has_value());
}

}  // namespace
}  // namespace dornek::sec::crypto
