// Whole-page reload, behind one seam so tests can see it happen.
export const page = {
  reload(): void {
    window.location.reload()
  },
}
