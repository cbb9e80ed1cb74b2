// The application's identity for the browser bridge: its real version and a device id made once.
// The id lives in the web view's storage, which the shell keeps inside the application's data folder.
export const DEVICE_ID_KEY = 'mivo_device_id';

export function deviceId(storage: Storage | undefined = globalThis.localStorage): string {
  try {
    const known = storage?.getItem(DEVICE_ID_KEY);
    if (known) return known;
    const made = crypto.randomUUID();
    storage?.setItem(DEVICE_ID_KEY, made);
    return made;
  } catch {
    return crypto.randomUUID();
  }
}
