// The element that pages fill with their toolbar buttons.
export const toolbarActionsId = 'toolbar-actions'
