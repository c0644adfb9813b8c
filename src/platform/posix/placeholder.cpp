// Platform layer placeholder until its first concern lands.
namespace qor::platform {}
