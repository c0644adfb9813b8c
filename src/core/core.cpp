// Request handling lives under core/; this keeps the library non-empty until it does.
namespace qor {}
