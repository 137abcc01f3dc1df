# Programs that link the static library get every object of the library, so
# codecs that are reached only through the codec table's weak references are
# linked in exactly as they are in the shared library.
target_sources(brennic_static INTERFACE $<TARGET_OBJECTS:brennic_objects>)
