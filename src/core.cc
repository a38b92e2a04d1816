// kelvara_core gathers every module library of the engine; this unit only
// gives the archive a member of its own.
namespace kelvara {
extern const char* const VERSION;
const char* const VERSION = "0.1.0";
}  // namespace kelvara
