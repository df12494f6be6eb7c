// vorbellix_lib gathers every subsystem library into one target for the executable.
namespace vorbellix {
int vorbellix_lib_anchor() { return 0; }
}  // namespace vorbellix
