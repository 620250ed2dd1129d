// Placeholder translation unit so the support library always has a source.
namespace quill::test {
void support_linked() {}
}  // namespace quill::test
