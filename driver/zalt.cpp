// The driver's entry: called by the host kernel when the service starts.
extern "C" int DriverEntry(void *driver_object, void *registry_path)
{
    (void)driver_object;
    (void)registry_path;
    return 0;
}
