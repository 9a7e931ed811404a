// Drives ormavel_footer.dll the way the installer does: a page window with link
// controls, Attach, then link notifications. ShellExecuteW is replaced in the
// DLL's import address table, so every address it would open is recorded instead.
// Usage: footer_test PATH-TO-DLL. Exit code 0 when every check passes.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

// The signature Attach is called through once it is looked up in the DLL.
typedef BOOL(WINAPI *AttachFn)(HWND);

// Totals of all checks; the exit code is 1 when failed is nonzero.
static int passed, failed;

// An empty detail prints no ": " separator after the check's name.
static void check(int ok, const char *what, const char *detail)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        // Flushed at once, so a failure line is already out if a later step crashes the process.
        printf("FAIL: %s%s%s\n", what, detail[0] ? ": " : "", detail);
        fflush(stdout);
    }
}

// ---- the recorded ShellExecuteW calls ----

static struct {
    // Counts calls since the last reset; the other fields hold the arguments of the most recent
    // call only.
    int calls;
    HWND owner;
    WCHAR verb[16];
    // As large as NMLINK's szUrl, so any address the notice can hold is recorded without being cut
    // short.
    WCHAR file[L_MAX_URL_LENGTH];
    int params_null, directory_null;
    INT show;
} opened;

// Has ShellExecuteW's exact signature, because it is written into that function's import slot and
// called in its place.
static HINSTANCE WINAPI record_shell_execute(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR params,
                                             LPCWSTR directory, INT show)
{
    ++opened.calls;
    opened.owner = owner;
    // A null verb or file is recorded as the text "(null)", so the later wcscmp fails the check
    // instead of reading a null pointer.
    lstrcpynW(opened.verb, verb ? verb : L"(null)", 16);
    lstrcpynW(opened.file, file ? file : L"(null)", L_MAX_URL_LENGTH);
    opened.params_null = params == NULL;
    opened.directory_null = directory == NULL;
    opened.show = show;
    // A failure (no program for the address): the library must not care.
    return (HINSTANCE)SE_ERR_NOASSOC;
}

// Points the module's import slot for dll!function at replacement.
static int patch_import(HMODULE module, const char *dll, const char *function, void *replacement)
{
    // Walks the loaded module's PE headers: from the DOS header's e_lfanew to the NT headers, then
    // to the import directory's descriptors.
    BYTE *base = (BYTE *)module;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY *imports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports->VirtualAddress);
    // The descriptor list ends at an entry whose Name is zero; DLL names are compared without
    // regard to case.
    for (; d->Name; ++d) {
        if (lstrcmpiA((const char *)(base + d->Name), dll) != 0)
            continue;
        // The name table and the slot table run in step, so the slot at the same index as a
        // matching name is that function's import.
        const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // Imports by ordinal carry no name to compare and are skipped.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const IMAGE_IMPORT_BY_NAME *name = (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (strcmp((const char *)name->Name, function) != 0)
                continue;
            DWORD protection;
            // The import slots may be read-only, so the page is made writable first; the patch is
            // abandoned if that fails.
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                return 0;
            slots->u1.Function = (DWORD_PTR)replacement;
            // Restores the earlier protection; a failure here is ignored because the slot already
            // holds the replacement.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return 1;
        }
    }
    // Reached when the DLL is not imported or imports no function of that name.
    return 0;
}

// ---- the page window: records what reaches its own procedure ----

enum { kPassedOnResult = 0x5A5A };

// Filled by page_proc: last_lparam lets a check confirm the very same NMLINK pointer reached the
// page.
static struct {
    int notifies;
    LPARAM last_lparam;
    int ncdestroys;
} page_seen;

// Returns kPassedOnResult for WM_NOTIFY, so a result of 0 from SendMessageW can only mean the
// subclass handled the message itself.
static LRESULT CALLBACK page_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NOTIFY:
        ++page_seen.notifies;
        page_seen.last_lparam = lParam;
        return kPassedOnResult;
    case WM_NCDESTROY:
        ++page_seen.ncdestroys;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Uses the class that wmain registers first; the window is never made visible.
static HWND make_page(void)
{
    return CreateWindowExW(0, L"OrmavelFooterTestPage", L"page", WS_OVERLAPPEDWINDOW, 0, 0, 480, 240, NULL, NULL,
                           GetModuleHandleW(NULL), NULL);
}

static HWND make_link(HWND page, int id, const WCHAR *markup)
{
    // Links are stacked 40 pixels apart by id: id 100 sits at y 10 and id 101 at y 50.
    return CreateWindowExW(0, WC_LINK, markup, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10 + 40 * (id - 100), 400, 24,
                           page, (HMENU)(INT_PTR)id, GetModuleHandleW(NULL), NULL);
}

// ---- notifications sent as the link control sends them ----

typedef struct {
    const char *what;
    int from;         // index into the page's controls
    // The notification code to send, such as NM_CLICK, NM_RETURN or NM_SETFOCUS.
    UINT code;
    const WCHAR *url;
    int opens;        // 1: the address is opened and the message stops; 0: passed on unchanged
} Case;

// Sends each case to the page as a link control would, then checks that it was either handled by
// opening its address or passed on unchanged to page_proc.
static void run_cases(const char *stage, HWND page, const HWND *controls, const Case *cases, size_t count)
{
    // One buffer is reused for every case and zeroed before each, so no address or field carries
    // over.
    static NMLINK notice;
    for (size_t i = 0; i < count; ++i) {
        const Case *c = &cases[i];
        char what[160], detail[256];
        snprintf(what, sizeof what, "%s: %s", stage, c->what);

        memset(&notice, 0, sizeof notice);
        notice.hdr.hwndFrom = controls[c->from];
        // idFrom is the control's own id, and it is also passed as wParam, as the control itself
        // does.
        notice.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(controls[c->from]);
        notice.hdr.code = c->code;
        notice.item.mask = LIF_ITEMINDEX | LIF_URL;
        lstrcpynW(notice.item.szUrl, c->url, L_MAX_URL_LENGTH);
        // Both recorders are reset so each case counts only its own message.
        memset(&opened, 0, sizeof opened);
        memset(&page_seen, 0, sizeof page_seen);

        // SendMessageW runs the subclass and the page procedure synchronously, so the recorders
        // are complete when it returns.
        LRESULT result = SendMessageW(page, WM_NOTIFY, notice.hdr.idFrom, (LPARAM)&notice);

        if (c->opens) {
            snprintf(detail, sizeof detail, "result %ld, opened %d times, page saw %d", (long)result, opened.calls,
                     page_seen.notifies);
            // A handled message returns 0, makes exactly one open call and never reaches
            // page_proc.
            check(result == 0 && opened.calls == 1 && page_seen.notifies == 0, what, detail);
            snprintf(detail, sizeof detail, "owner %p verb %ls file \"%ls\" params null %d directory null %d show %d",
                     (void *)opened.owner, opened.verb, opened.file, opened.params_null, opened.directory_null,
                     opened.show);
            // The owner must be the subclassed page, not the link, with verb "open", the notice's
            // address, no parameters or directory, and SW_SHOWNORMAL.
            check(opened.owner == page && wcscmp(opened.verb, L"open") == 0 && wcscmp(opened.file, c->url) == 0 &&
                      opened.params_null && opened.directory_null && opened.show == SW_SHOWNORMAL,
                  what, detail);
        } else {
            snprintf(detail, sizeof detail, "result %ld, opened %d times, page saw %d", (long)result, opened.calls,
                     page_seen.notifies);
            // A message passed on returns page_proc's value, opens nothing and reaches the page
            // once with the same pointer.
            check(result == kPassedOnResult && opened.calls == 0 && page_seen.notifies == 1 &&
                      page_seen.last_lparam == (LPARAM)&notice,
                  what, detail);
        }
    }
}

// Only valid on true arrays; a pointer would give a wrong count.
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// The query with & shows that the address is handed to ShellExecuteW exactly as the notice holds
// it.
static const WCHAR kOne[] = L"https://one.example/start?x=1&y=2";
static const WCHAR kTwo[] = L"https://two.example/";

int wmain(int argc, WCHAR **argv)
{
    // Exit code 2 marks wrong usage, kept apart from 1 for a failed check.
    if (argc != 2) {
        printf("usage: footer_test PATH-TO-DLL\n");
        return 2;
    }
    // The link control class needs common controls version 6; without it, nothing here can run.
    INITCOMMONCONTROLSEX controls_init = {sizeof controls_init, ICC_LINK_CLASS};
    if (!InitCommonControlsEx(&controls_init)) {
        printf("FAIL: no link control (common controls version 6)\n");
        return 1;
    }
    WNDCLASSW page_class = {0};
    page_class.lpfnWndProc = page_proc;
    page_class.hInstance = GetModuleHandleW(NULL);
    page_class.lpszClassName = L"OrmavelFooterTestPage";
    // The result is not checked; a failed registration shows up when make_page returns NULL below.
    RegisterClassW(&page_class);

    HMODULE footer = LoadLibraryW(argv[1]);
    if (!footer) {
        printf("FAIL: cannot load %ls (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    // Cast through void* because GetProcAddress returns a generic function pointer.
    AttachFn attach = (AttachFn)(void *)GetProcAddress(footer, "Attach");
    // The export must be reachable both by name and as ordinal 1, at one and the same address.
    check(attach != NULL && (void *)attach == (void *)GetProcAddress(footer, MAKEINTRESOURCEA(1)),
          "Attach is exported by name and as ordinal 1", "");
    // The import must be replaced before any notification, or the real ShellExecuteW would run.
    if (!attach || !patch_import(footer, "shell32.dll", "ShellExecuteW", (void *)record_shell_execute)) {
        printf("FAIL: no Attach export or no ShellExecuteW import to replace\n");
        return 1;
    }

    // The first page: two links, the first one attached.
    HWND page = make_page();
    // The hrefs in the markup do not matter to run_cases, which puts its own address into each
    // notice.
    HWND links[2] = {make_link(page, 100, L"<a href=\"https://one.example/\">one</a>"),
                     make_link(page, 101, L"<a href=\"https://two.example/\">two</a>")};
    if (!page || !links[0] || !links[1]) {
        printf("FAIL: cannot create the page and its link controls\n");
        return 1;
    }
    // SetWindowSubclass returns nonzero on success, and Attach passes its result through.
    check(attach(links[0]) != 0, "Attach on the first link", "");
    // Even an empty address counts as handled. A non-click notification of the attached link and
    // any notification of the other link pass through.
    static const Case first_attached[] = {
        {"click on the attached link", 0, NM_CLICK, kOne, 1},
        {"Enter on the attached link", 0, NM_RETURN, kOne, 1},
        {"empty address still counts as handled", 0, NM_CLICK, L"", 1},
        {"other notification of the attached link", 0, NM_SETFOCUS, kOne, 0},
        {"click on the other link", 1, NM_CLICK, kTwo, 0},
        {"Enter on the other link", 1, NM_RETURN, kTwo, 0},
    };
    run_cases("first link attached", page, links, first_attached, COUNT(first_attached));

    // Attaching the second link replaces the reference data of the single subclass, so the first
    // link's notices now pass through.
    check(attach(links[1]) != 0, "Attach on the second link of the same page", "");
    static const Case second_attached[] = {
        {"click on the link attached before", 0, NM_CLICK, kOne, 0},
        {"Enter on the link attached before", 0, NM_RETURN, kOne, 0},
        {"click on the link attached last", 1, NM_CLICK, kTwo, 1},
        {"Enter on the link attached last", 1, NM_RETURN, kTwo, 1},
    };
    run_cases("second link attached", page, links, second_attached, COUNT(second_attached));

    // WM_NCDESTROY takes the subclass away (and still reaches the page itself).
    memset(&page_seen, 0, sizeof page_seen);
    // Sent directly, so the page is not destroyed. The subclass removes itself and forwards the
    // message through DefSubclassProc, which is why page_proc still counts it.
    SendMessageW(page, WM_NCDESTROY, 0, 0);
    check(page_seen.ncdestroys == 1, "WM_NCDESTROY is passed on", "");
    static const Case removed[] = {
        {"click on the link attached last", 1, NM_CLICK, kTwo, 0},
        {"Enter on the link attached last", 1, NM_RETURN, kTwo, 0},
    };
    run_cases("after WM_NCDESTROY", page, links, removed, COUNT(removed));
    // A link can be attached again after removal; second_attached + 2 selects the last two cases,
    // the click and Enter on links[1].
    check(attach(links[1]) != 0, "Attach after WM_NCDESTROY", "");
    run_cases("attached again", page, links, second_attached + 2, 2);

    // Closing the page, then a new page with its own link.
    memset(&page_seen, 0, sizeof page_seen);
    // Closing the page must deliver exactly one WM_NCDESTROY to page_proc while the subclass is
    // attached.
    check(DestroyWindow(page) && page_seen.ncdestroys == 1, "the first page closes", "");
    HWND next_page = make_page();
    // The href equals kOne because the real control notifications below carry the address from
    // this markup; the text after the anchor is not part of the link.
    HWND next_links[1] = {make_link(next_page, 100, L"<a href=\"https://one.example/start?x=1&y=2\">read more</a> on the site")};
    check(attach(next_links[0]) != 0, "Attach on a new page", "");
    static const Case new_page[] = {
        {"click on the attached link", 0, NM_CLICK, kOne, 1},
    };
    run_cases("new page", next_page, next_links, new_page, COUNT(new_page));

    // The link control's own notifications: a click with the mouse and Enter with the focus on it.
    memset(&opened, 0, sizeof opened);
    // A real button press and release at (4, 8), inside the anchor text, make the control send its
    // own NM_CLICK to the page.
    SendMessageW(next_links[0], WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 8));
    SendMessageW(next_links[0], WM_LBUTTONUP, 0, MAKELPARAM(4, 8));
    check(opened.calls == 1 && wcscmp(opened.file, kOne) == 0, "a mouse click on the link control opens its address",
          "");
    memset(&opened, 0, sizeof opened);
    // The focus is moved to the link before Enter is sent to it.
    SetFocus(next_links[0]);
    SendMessageW(next_links[0], WM_KEYDOWN, VK_RETURN, 0);
    check(opened.calls == 1 && wcscmp(opened.file, kOne) == 0, "Enter on the focused link control opens its address",
          "");

    // With no window there is no parent to subclass, and Attach must return 0.
    check(attach(NULL) == 0, "Attach without a window reports the failure", "");
    DestroyWindow(next_page);

    printf("%d passed, %d failed\n", passed, failed);
    // Exit code 1 if any check failed, otherwise 0.
    return failed ? 1 : 0;
}
