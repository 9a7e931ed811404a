// ormavel_footer: makes one link control of the installer open its address in
// the default browser, through a subclass of the link's parent window.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <stddef.h>

// The link control's notification layout that the installer's 32-bit process hands us.
_Static_assert(offsetof(NMLINK, item.szUrl) == 124, "NMLINK layout of 32-bit Windows");

enum { kSubclassId = 1 };

// The reference data is the attached link's handle; notifications of any other
// control of the same parent go on unchanged.
static LRESULT CALLBACK LinkSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR subclassId, DWORD_PTR link)
{
    if (message == WM_NOTIFY) {
        const NMLINK *notice = (const NMLINK *)lParam;
        if (notice->hdr.hwndFrom == (HWND)link &&
            (notice->hdr.code == (UINT)NM_CLICK || notice->hdr.code == (UINT)NM_RETURN)) {
            // A failure to open has nowhere to be shown; the click is handled either way.
            ShellExecuteW(window, L"open", notice->item.szUrl, NULL, NULL, SW_SHOWNORMAL);
            return 0;
        }
    } else if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(window, LinkSubclassProc, subclassId);
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

// A second call for another link of the same parent replaces the reference data
// of the one subclass (same procedure, same id), so the last link attached wins.
BOOL WINAPI Attach(HWND link)
{
    return SetWindowSubclass(GetParent(link), LinkSubclassProc, kSubclassId, (DWORD_PTR)link);
}
