// Server modules live under server/; this keeps the library non-empty until they do.
namespace qor {}
